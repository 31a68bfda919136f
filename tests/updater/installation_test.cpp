// The whole update on one machine: signed old and new bundles, a tar image, the real updater and a
// parent process the test controls.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "common/json/json.h"
#include "common/text.h"
#include "tests/support/tree_snapshot.h"
#include "tests/updater/support.h"

namespace vorlune::updater::testing {
namespace {

using vorlune::testing::snapshotTree;

// A parent that runs until told to exit.
class Parent {
 public:
  // The child only waits in pause until a signal ends it. _exit leaves without running the test
  // process's exit handlers or flushing its copied stdio buffers.
  Parent() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  // Reaps the child even when a test never called end, so no process is left behind. After
  // end(false), it only reaps, with no second kill.
  ~Parent() { end(true); }
  pid_t pid() const { return pid_; }
  // Ends it; with `reap` false it stays a zombie until the destructor.
  void end(bool reap) {
    // Only the first call sends SIGKILL. In the usual sequence, the quit thread's end(false) kills
    // the child and leaves a zombie; the destructor's end(true) then skips the kill and waits
    // once.
    if (!ended_) ::kill(pid_, SIGKILL);
    ended_ = true;
    // waitpid blocks until the child has exited. reaped_ stays true once set, so the pid is never
    // waited for twice.
    if (reap && !reaped_) ::waitpid(pid_, nullptr, 0);
    reaped_ = reaped_ || reap;
  }

 private:
  pid_t pid_;
  bool ended_ = false;
  bool reaped_ = false;
};

json::Json readStatus(const Machine& machine) {
  std::ifstream in(machine.statusFile());
  return json::Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
}

TEST(UpdaterInstallation, ReplacesTheApplicationReportsAndRelaunchesTheNewOne) {
  Machine machine;
  // The installed bundle is 1.0.0 build 7 with marked resources, and Vorlune Local.app sits beside
  // it. The image holds a default-spec bundle, the 1.1.0 build 42 that the status checks expect.
  machine.makeBundle(machine.target(), {.version = "1.0.0", .build = "7", .resourceText = "old"});
  machine.makeBundle(machine.applications() / "Vorlune Local.app", {.version = "0.9.0", .build = "3"});
  const fs::path source = machine.root() / "new/Vorlune AI.app";
  machine.makeBundle(source, {});
  machine.packImage(source);

  Parent parent;
  // The parent ends half a second after the run starts, so the updater must be waiting for it
  // rather than finding it already gone.
  std::thread quit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    parent.end(false);  // a zombie has exited
  });
  const RunResult result = machine.run(machine.arguments(parent.pid()));
  // Joined before the checks, so the parent has been killed by the time anything is compared.
  quit.join();

  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(snapshotTree(machine.target()), snapshotTree(source));
  // The Vorlune Local.app beside the target is gone. The next two checks require the new bundle to
  // be the only entry left in the folder.
  EXPECT_EQ(snapshotTree(machine.applications()).count("Vorlune Local.app"), 0u);
  EXPECT_EQ(fs::directory_iterator(machine.applications())->path().filename(), "Vorlune AI.app");
  EXPECT_EQ(std::distance(fs::directory_iterator(machine.applications()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(machine.image()));
  // Nothing the updater staged is left in its temporary folder.
  EXPECT_TRUE(fs::is_empty(machine.temporary()));
  // Finding 1.1.0 in the marker shows that the new bundle, not the old one, was started.
  const auto marker = machine.awaitMarker();
  ASSERT_TRUE(marker);
  EXPECT_NE(marker->find("<string>1.1.0</string>"), std::string::npos);

  const json::Json status = readStatus(machine);
  // Exactly the seven keys checked below, so any extra field fails the test.
  EXPECT_EQ(status.size(), 7u);
  EXPECT_EQ(status["format"], "vorlune-update-status");
  EXPECT_EQ(status["schema"], 1);
  EXPECT_EQ(status["status"], "installed");
  EXPECT_TRUE(is_lower_uuid(status["event_id"].get<std::string>()));
  EXPECT_EQ(status["version"], "1.1.0");
  EXPECT_TRUE(status["build"].is_number_integer());
  // The build is stored as the integer 42, not as the text given on the command line.
  EXPECT_EQ(status["build"], 42);
  EXPECT_EQ(status["updated_at"].get<std::string>().size(), 20u);
  struct stat info {};
  ASSERT_EQ(::stat(machine.statusFile().c_str(), &info), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits, so those must be clear as well as
  // group and other access.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(UpdaterInstallation, AFreshInstallationMovesTheBundleIntoPlaceAndTheSwitchStopsTheRelaunch) {
  // Only the value "1" stops the relaunch. With "yes" the switch is not set, and a relaunch is
  // expected.
  for (const bool relaunch : {true, false}) {
    SCOPED_TRACE(relaunch ? "relaunch" : "switch set");
    Machine machine;
    const fs::path source = machine.root() / "new/Vorlune AI.app";
    machine.makeBundle(source, {});
    machine.packImage(source);
    const RunResult result =
        machine.run(machine.arguments(exitedPid()),
                    {relaunch ? "VORLUNE_UPDATE_TEST_NO_RELAUNCH=yes" : "VORLUNE_UPDATE_TEST_NO_RELAUNCH=1"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(snapshotTree(machine.target()), snapshotTree(source));
    EXPECT_EQ(readStatus(machine)["status"], "installed");
    // A relaunch that should not happen gets half a second plus a five-second wait to show up; an
    // expected one may take up to two minutes.
    if (!relaunch) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(machine.awaitMarker(relaunch ? std::chrono::seconds(120) : std::chrono::seconds(5)).has_value(),
              relaunch);
  }
}

struct BadImage {
  const char* name;
  std::function<void(Machine&, const fs::path& source)> make;
  std::string expected;
};

TEST(UpdaterInstallation, ABadImageLeavesTheOldApplicationInPlaceAndRelaunchesIt) {
  const std::string invalid = "The downloaded update does not contain the expected application.\n";
  // Each row's spec is copied into its lambda. Fields not named keep their defaults, so a row
  // differs from a good bundle only in what it sets.
  auto bundle = [](BundleSpec spec) {
    return [spec](Machine& m, const fs::path& source) {
      m.makeBundle(source, spec);
      m.packImage(source);
    };
  };
  const std::vector<BadImage> rows = {
      {"wrong version", bundle({.version = "1.2.0"}), invalid},
      {"wrong build", bundle({.build = "420"}), invalid},
      {"wrong identifier", bundle({.identifier = "app.vorlune.other"}), invalid},
      {"unsigned", bundle({.sign = false}), invalid},
      {"tampered file",
       [](Machine& m, const fs::path& source) {
         m.makeBundle(source, {});
         // The file changes after makeBundle returns, so the packed bundle no longer matches the
         // one that was built.
         std::ofstream(source / "Contents/Resources/en.lproj/Localizable.strings", std::ios::app) << "x";
         m.packImage(source);
       },
       invalid},
      {"nested helper of a stranger", bundle({.helperSignedByStranger = true}),
       "codesign failed while installing the update.\n"},
      {"entry leaving the image",
       [](Machine& m, const fs::path&) {
         // Writes a tar image by hand, with a directory entry for the app and a regular file ../x
         // whose path climbs out of the image. The later check on root/x confirms nothing was
         // written outside.
         archive* out = archive_write_new();
         archive_write_set_format_pax_restricted(out);
         archive_write_open_filename(out, m.image().c_str());
         for (const char* name : {"Vorlune AI.app/", "../x"}) {
           archive_entry* entry = archive_entry_new();
           archive_entry_set_pathname(entry, name);
           // The name starting with a dot is the escaping file; the other entry is the bundle
           // directory.
           archive_entry_set_filetype(entry, name[0] == '.' ? AE_IFREG : AE_IFDIR);
           archive_entry_set_perm(entry, 0755);
           archive_write_header(out, entry);
           archive_entry_free(entry);
         }
         archive_write_close(out);
         archive_write_free(out);
       },
       "hdiutil failed while installing the update.\n"},
  };
  for (const BadImage& row : rows) {
    SCOPED_TRACE(row.name);
    Machine machine;
    // Every row starts from the same installed 1.0.0 bundle, and its snapshot is what must survive
    // the failed run.
    machine.makeBundle(machine.target(), {.version = "1.0.0", .build = "7", .resourceText = "old"});
    const auto old = snapshotTree(machine.target());
    row.make(machine, machine.root() / "new/Vorlune AI.app");
    const RunResult result = machine.run(machine.arguments(exitedPid()));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.standardError, row.expected);
    EXPECT_EQ(snapshotTree(machine.target()), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(machine.applications()), fs::directory_iterator()), 1);
    // The image is deleted even though the update failed.
    EXPECT_FALSE(fs::exists(machine.image()));
    EXPECT_FALSE(fs::exists(machine.root() / "x"));
    const json::Json status = readStatus(machine);
    EXPECT_EQ(status["status"], "failed");
    // The status message is the printed line without its newline.
    EXPECT_EQ(status["message"].get<std::string>() + "\n", row.expected);
    const auto marker = machine.awaitMarker();
    ASSERT_TRUE(marker);
    // The old version, 1.0.0, is the one relaunched after the failure.
    EXPECT_NE(marker->find("<string>1.0.0</string>"), std::string::npos);
  }
}

TEST(UpdaterInstallation, AnInstalledBundleThatFailsItsChecksStopsTheUpdateBeforeMountingAndIsNotRelaunched) {
  Machine machine;
  const fs::path elsewhere = machine.root() / "elsewhere/Vorlune AI.app";
  machine.makeBundle(elsewhere, {.version = "1.0.0", .build = "7"});
  // The target is a symbolic link to a valid bundle elsewhere. The updater refuses it before
  // mounting, so both the image and the link stay.
  fs::create_symlink(elsewhere, machine.target());
  const fs::path source = machine.root() / "new/Vorlune AI.app";
  machine.makeBundle(source, {});
  machine.packImage(source);
  const RunResult result = machine.run(machine.arguments(exitedPid()));
  EXPECT_EQ(result.standardError, "The downloaded update does not contain the expected application.\n");
  EXPECT_TRUE(fs::is_symlink(machine.target()));
  EXPECT_TRUE(fs::exists(machine.image()));  // not mounted: the image stays
  // Waits before the short marker check, so a relaunch would have time to leave its marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(machine.awaitMarker(std::chrono::seconds(5)));
}

}  // namespace
// No file may grow: the bundle cannot be copied out of the image, and the updater fails with its
// own line instead of dying by SIGXFSZ, leaving the installed application as it was.
TEST(UpdaterInstallation, AFileSizeLimitFailsTheUpdateAndLeavesTheOldApplication) {
  Machine machine;
  machine.makeBundle(machine.target(), {.version = "1.0.0", .build = "7", .resourceText = "old"});
  const auto old = snapshotTree(machine.target());
  const fs::path source = machine.root() / "new/Vorlune AI.app";
  machine.makeBundle(source, {});
  machine.packImage(source);
  // The trailing 0 sets the file-size limit described above, and NO_RELAUNCH=1 keeps the old
  // bundle from being started.
  const RunResult result = machine.run(machine.arguments(exitedPid()), {"VORLUNE_UPDATE_TEST_NO_RELAUNCH=1"}, 0);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.standardError, "hdiutil failed while installing the update.\n");
  EXPECT_EQ(snapshotTree(machine.target()), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(machine.applications()), fs::directory_iterator()), 1);
  // Whatever the updater staged before failing is gone from its temporary folder.
  EXPECT_TRUE(fs::is_empty(machine.temporary()));
  // The failure's status document cannot be written either, and no partial one is left.
  EXPECT_FALSE(fs::exists(machine.statusFile()));
}

}  // namespace vorlune::updater::testing
