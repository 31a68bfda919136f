// The signer's tests open what they run below their work folders in HOME through every folder from
// "/", and refuse a link or a folder others can write. scripts/test names such a HOME before it sets
// anything up or builds, and a plain configure warns of it once, leaving the tree usable.
#include "tests/scripts/script_session.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace vorlune::testing {
namespace {

// A new folder with exactly MODE, whatever the umask.
fs::path folderWithMode(const fs::path& path, fs::perms mode) {
  fs::create_directories(path);
  fs::permissions(path, mode);
  return path;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

const std::string kWayOut = "set HOME to a folder that only you or root can write to all the way up from /";

TEST_F(NewUser, TheTestsNameAHomeTheyCannotUseBeforeBuilding) {
  struct Row {
    const char* name;
    std::function<fs::path()> home;  // made as the row needs it
    std::string refused;             // "FOLDER WHY" as the line gives it; empty: HOME will do
  };
  const ClosedFolder closed;
  const fs::path c = closed.path();
  std::vector<Row> rows = {
      {"control: a home closed to others all the way from /",
       [&] { return folderWithMode(c / "own", fs::perms(0700)); }, ""},
      {"a home below /tmp", [&] { return home(); }, "/tmp is writable by group or others (mode 1777)"},
      {"a home below a folder open to everyone",
       [&] { return folderWithMode(folderWithMode(c / "open", fs::perms(0777)) / "home", fs::perms(0700)); },
       (c / "open").string() + " is writable by group or others (mode 777)"},
      {"a home reached through a link",
       [&] {
         folderWithMode(c / "real/home", fs::perms(0700));
         fs::create_directory_symlink(c / "real", c / "linked");
         return c / "linked/home";
       },
       (c / "linked").string() + " is a symbolic link"},
      {"a cache in the home that its group can write",
       [&] {
         const fs::path home = folderWithMode(c / "grouped", fs::perms(0700));
         folderWithMode(home / ".cache/vorlune", fs::perms(0755));
         fs::permissions(home / ".cache", fs::perms(0775));
         return home;
       },
       (c / "grouped/.cache").string() + " is writable by group or others (mode 775)"},
      {"a home spelled with a trailing slash",
       [&] { return fs::path(folderWithMode(c / "slashed", fs::perms(0700)).string() + "/"); },
       "HOME is not a plain absolute path"},
  };
  if (::geteuid() == 0) {  // only root can give a folder to another account
    rows.push_back({"a home below a folder of another account",
                    [&] {
                      const fs::path theirs = folderWithMode(c / "theirs", fs::perms(0755));
                      EXPECT_EQ(::chown(theirs.c_str(), 61739, 61739), 0);
                      return folderWithMode(theirs / "home", fs::perms(0700));
                    },
                    (c / "theirs").string() + " belongs to another account (uid 61739)"});
  }
  const fs::path clone = linkedClone("test-source");
  // Set-up, the build and the test run each say so should they run.
  writeFile(clone / "scripts/setup", kMustNotRun);
  for (const char* name : {"cmake", "ctest"}) useStandIn(name, kMustNotRun);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string home = row.home().string();
    Finished ran = run({(clone / "scripts/test").string()}, {{"HOME", home}});
    if (row.refused.empty()) {
      // Past the check, the first thing scripts/test does is set-up.
      EXPECT_EQ(ran.status, 97) << ran.output;
      EXPECT_TRUE(contains(ran.output, "scripts/setup must not run here")) << ran.output;
      continue;
    }
    EXPECT_EQ(ran.status, 1) << ran.output;
    EXPECT_EQ(std::count(ran.output.begin(), ran.output.end(), '\n'), 1) << ran.output;
    EXPECT_TRUE(ran.output.starts_with("test: HOME (" + home + ") will not do")) << ran.output;
    EXPECT_TRUE(contains(ran.output, row.refused)) << ran.output;
    EXPECT_TRUE(contains(ran.output, kWayOut)) << ran.output;
  }
}

// A tree made by hand with such a HOME builds and runs every other test: it is warned, once.
TEST_F(NewUser, AConfigureWarnsOnceOfAHomeTheTestsCannotUse) {
  struct Row {
    const char* name;
    fs::path home;
    bool warns;
  };
  const ClosedFolder closed;
  const Row rows[] = {
      {"a new tree with a home below /tmp", home(), true},
      {"configured again with the same home", home(), false},
      {"control: configured with a home closed to others", folderWithMode(closed.path() / "own", fs::perms(0700)),
       false},
  };
  linkBuiltPrefix(namedPrefix());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Finished configured = configure("tree", {}, {{"HOME", row.home.string()}});
    EXPECT_EQ(configured.status, 0) << configured.output;
    const std::string said = collapsedBlanks(configured.output);
    EXPECT_EQ(occurrences(
                  said, "SecureOpen.RulesTable and tests of BrokerProgram.* and BrokerCallerCheck.* will fail: HOME ("),
              row.warns ? 1u : 0u)
        << configured.output;
    if (row.warns) {
      EXPECT_TRUE(contains(said, "HOME (" + row.home.string() + ") will not do")) << configured.output;
      EXPECT_TRUE(contains(said, "/tmp is writable by group or others (mode 1777)")) << configured.output;
      EXPECT_TRUE(contains(said, kWayOut)) << configured.output;
    }
  }
}

}  // namespace
}  // namespace vorlune::testing
