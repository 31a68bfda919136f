// The whole update as an ordinary user on an ordinary Linux home: read-only folders in the bundles,
// a home, cache or Applications folder reached through a link, and folders on file systems of
// their own. The updater runs as a user of the test's own, because root ignores permission bits,
// and afterwards nothing may be left in the temporary folder, beside the target or in "updates".
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "common/json/json.h"
#include "tests/support/test_folder.h"
#include "tests/support/tree_snapshot.h"
#include "tests/updater/support.h"

namespace vorlune::updater::testing {
namespace {

using vorlune::testing::snapshotTree;

constexpr uid_t kTestUser = 61739;  // in no user database: a user of this test's own

// Standard error must match this text whole, trailing newline included.
const std::string kInvalid = "The downloaded update does not contain the expected application.\n";
const std::string kImageRefused = "hdiutil failed while installing the update.\n";

// Only the direct entries' names are returned, as a set, so order does not matter; a missing
// folder throws.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Moves `path` to `elsewhere` and leaves a link to it in its place.
void replaceWithLink(const fs::path& path, const fs::path& elsewhere) {
  // fs::rename needs both ends on one file system; callers pass places under the machine root. The
  // link stores the absolute path of elsewhere.
  fs::create_directories(elsewhere.parent_path());
  fs::rename(path, elsewhere);
  fs::create_directory_symlink(elsewhere, path);
}

// An image whose application holds a read-only folder, followed by an entry that leaves the image.
void writeHostileImage(const Machine& machine) {
  // Entries are headers only, with no data. The folder's 0555 mode comes before the file inside
  // it, so an extractor that applies modes as it goes would have to write into a read-only folder.
  // The last entry names a path one level above wherever extraction starts; expectNothingLeft
  // checks the machine root and its parent for it.
  archive* out = archive_write_new();
  archive_write_set_format_pax_restricted(out);
  archive_write_open_filename(out, machine.image().c_str());
  struct Item {
    const char* name;
    unsigned type;
    unsigned mode;
  };
  for (const Item& item : {Item{"Vorlune AI.app/", AE_IFDIR, 0755}, Item{"Vorlune AI.app/locked/", AE_IFDIR, 0555},
                           Item{"Vorlune AI.app/locked/kept", AE_IFREG, 0444}, Item{"../x", AE_IFREG, 0644}}) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name);
    archive_entry_set_filetype(entry, item.type);
    archive_entry_set_perm(entry, item.mode);
    archive_write_header(out, entry);
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
}

struct HomeCase {
  const char* name;
  // installed absent means a fresh installation; legacy is laid out as "Vorlune Local.app".
  std::function<void(Machine&)> arrange;  // links and file systems, before any bundle exists
  std::optional<BundleSpec> installed;
  std::optional<BundleSpec> legacy;
  BundleSpec fresh;
  bool hostileImage = false;
  std::string expected;  // standard error; empty: installed
};

// The older version, build and resource text make the old bundle's tree differ from the fresh one,
// whose default text is "new".
const BundleSpec kOld{.version = "1.0.0", .build = "7", .resourceText = "old"};

// Takes the spec by value so a designated-initializer spec can be wrapped in place.
BundleSpec withLockedFolder(BundleSpec spec) {
  spec.lockedFolder = true;
  return spec;
}

std::vector<HomeCase> homeCases() {
  // The home moves under disks/one, inside the root, so handTo's walk still chowns it.
  auto linkedHome = [](Machine& m) { replaceWithLink(m.home(), m.root() / "disks/one/home"); };
  auto nothing = [](Machine&) {};
  // An empty expected text means the update must succeed.
  const std::string installed;
  return {
      {"control: a plain home", nothing, kOld, std::nullopt, {}, false, installed},
      {"a read-only folder in the new bundle", nothing, kOld, std::nullopt, withLockedFolder({}), false, installed},
      {"a read-only folder in the old bundle", nothing, withLockedFolder(kOld), std::nullopt, {}, false, installed},
      {"a read-only folder in the legacy bundle",
       nothing,
       kOld,
       withLockedFolder({.version = "0.9.0", .build = "3"}),
       {},
       false,
       installed},
      {"a fresh installation of a bundle with a read-only folder", nothing, std::nullopt, std::nullopt,
       withLockedFolder({}), false, installed},
      {"resources closed to others in both bundles", nothing, BundleSpec{.version = "1.0.0", .closedToOthers = true},
       std::nullopt, BundleSpec{.closedToOthers = true}, false, installed},
      {"a linked home", linkedHome, kOld, std::nullopt, {}, false, installed},
      {"a linked cache",
       [](Machine& m) {
         // temporary(), home/.cache/vorlune/tmp, then lies beyond this link.
         fs::create_directories(m.root() / "disks/two/cache");
         fs::create_directory_symlink(m.root() / "disks/two/cache", m.home() / ".cache");
       },
       kOld,
       std::nullopt,
       {},
       false,
       installed},
      {"an Applications folder that is a link",
       [](Machine& m) { replaceWithLink(m.applications(), m.root() / "disks/one/Applications"); },
       kOld,
       std::nullopt,
       {},
       false,
       installed},
      {"a home on a file system of its own", [](Machine& m) { m.mountOwnFileSystem(m.home()); }, kOld, std::nullopt,
       withLockedFolder({}), false, installed},
      {"an Applications folder on a file system of its own",
       [](Machine& m) { m.mountOwnFileSystem(m.applications()); },
       withLockedFolder(kOld),
       std::nullopt,
       {},
       false,
       installed},
      {"a file system without the one-step exchange",
       [](Machine& m) { m.refuseOneStepRenames(); },
       withLockedFolder(kOld),
       std::nullopt,
       {},
       false,
       installed},
      {"a file system without the one-step move",
       [](Machine& m) { m.refuseOneStepRenames(); },
       std::nullopt,
       std::nullopt,
       {},
       false,
       installed},
      {"a plain home and a new bundle of another version", nothing, kOld, std::nullopt,
       withLockedFolder({.version = "1.2.0"}), false, kInvalid},
      {"a linked home and a new bundle of another version", linkedHome, kOld, std::nullopt,
       withLockedFolder({.version = "1.2.0"}), false, kInvalid},
      {"a plain home and a hostile image", nothing, kOld, std::nullopt, {}, true, kImageRefused},
      {"a linked home and a hostile image", linkedHome, kOld, std::nullopt, {}, true, kImageRefused},
  };
}

json::Json readStatus(const Machine& machine) {
  std::ifstream in(machine.statusFile());
  return json::Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
}

void expectNothingLeft(const Machine& machine, const HomeCase& row) {
  std::set<std::string> applications;
  // The target must remain when one was installed, and must exist when the update succeeded. The
  // legacy bundle remains only after a failure: the read-only legacy row succeeds, so only
  // "Vorlune AI.app" may be left. The image must be gone in either case.
  if (row.installed || row.expected.empty()) applications.insert("Vorlune AI.app");
  if (row.legacy && !row.expected.empty()) applications.insert("Vorlune Local.app");
  EXPECT_EQ(namesIn(machine.applications()), applications);
  EXPECT_EQ(namesIn(machine.updates()),
            (std::set<std::string>{"VorluneUpdaterLocalization.bundle", "update-status.json"}));
  // The temporary folder may never have been made; if it exists, it must be empty.
  if (fs::exists(machine.temporary())) {
    EXPECT_EQ(namesIn(machine.temporary()), std::set<std::string>{});
  }
  EXPECT_FALSE(fs::exists(machine.root() / "x"));
  EXPECT_FALSE(fs::exists(machine.root().parent_path() / "x"));
}

TEST(UpdaterForAUser, InstallsOnOrdinaryHomesAndLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a user of its own and to mount";
  // The namespace belongs to the whole process, so one call covers every row.
  ASSERT_TRUE(enterPrivateMounts());
  for (const HomeCase& row : homeCases()) {
    SCOPED_TRACE(row.name);
    // Each row gets its own base and machine, which are removed at the end of the iteration,
    // taking down its mounts first.
    vorlune::testing::TestFolder base;
    fs::permissions(base.path(), fs::perms(0755));  // the test user must reach the machine inside
    Machine machine(base.path());
    // arrange runs before any bundle is made, so bundles are written through the links and onto
    // the mounted file systems.
    row.arrange(machine);
    if (row.installed) machine.makeBundle(machine.target(), *row.installed);
    if (row.legacy) machine.makeBundle(machine.applications() / "Vorlune Local.app", *row.legacy);
    const auto old = snapshotTree(machine.target());
    const fs::path source = machine.root() / "new/Vorlune AI.app";
    machine.makeBundle(source, row.fresh);
    if (row.hostileImage) {
      writeHostileImage(machine);
    } else {
      machine.packImage(source);
    }
    // handTo comes after every file is laid out, so the chown covers all of them and the image.
    machine.handTo(kTestUser);

    // exitedPid supplies a parent pid that names no running process.
    const RunResult result = machine.run(machine.arguments(exitedPid()), {"VORLUNE_UPDATE_TEST_NO_RELAUNCH=1"});

    EXPECT_EQ(result.standardError, row.expected);
    EXPECT_EQ(result.exitCode, row.expected.empty() ? 0 : 1);
    // On success the target must equal the fresh source tree; on failure it must equal the
    // snapshot taken before the run.
    EXPECT_EQ(snapshotTree(machine.target()), row.expected.empty() ? snapshotTree(source) : old);
    EXPECT_EQ(readStatus(machine)["status"], row.expected.empty() ? "installed" : "failed");
    expectNothingLeft(machine, row);
  }
}

}  // namespace
}  // namespace vorlune::updater::testing
