/*
 * Checks is_contained_link_target against a table of link paths and targets, where each row says
 * whether the target, read from the link's folder, stays inside the tree. The rows show that "."
 * and empty parts are skipped and that ".." counts only as a run at the front. Climbing past the
 * top is refused, and so are absolute, empty and climbing link paths.
 */
#include <gtest/gtest.h>

#include "common/relative_link.h"

namespace {

TEST(RelativeLink, TargetsClimbOnlyInFrontAndNeverAboveTheRoot) {
  struct Row {
    const char* name;
    const char* link;
    const char* target;
    bool contained;
  };
  const Row rows[] = {
      {"control: a sibling", "V.app/Contents/Resources/Base.lproj", "en.lproj", true},
      {"leading parent parts", "V.app/Contents/Frameworks/B", "../Frameworks/A", true},
      {"down through names", "V.app/Contents/Frameworks/F/A", "Versions/Current/A", true},
      {"up to the root exactly", "V.app/Contents/l", "../..", true},
      {"own folder", "V.app/l", ".", true},
      {"dot and empty parts ignored", "V.app/Contents/l", "./..//./Info.plist", true},
      {"a top-level link to a name", "l", "V.app", true},
      {"two links cancelling as text", "V.app/y", "x/x/../..", false},
      {"parent after a name", "V.app/l", "a/../b", false},
      {"parent after a name at the root", "V.app/Contents/l", "../a/../b", false},
      {"one parent too many", "V.app/Contents/l", "../../..", false},
      {"a parent from the top level", "l", "..", false},
      {"absolute", "V.app/l", "/etc/passwd", false},
      {"empty target", "V.app/l", "", false},
      {"a link path that climbs", "V.app/../l", "x", false},
      {"no link path", "", "x", false},
  };
  for (const Row& row : rows) {
    // The row's name is attached to any failure, so the loop goes on and each failing row is
    // named.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(vorlune::is_contained_link_target(row.link, row.target), row.contained);
  }
}

}  // namespace
