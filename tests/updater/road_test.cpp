// The installation road in process, with faults chosen by operation: a bundle that fails its last
// check in place, a legacy bundle that cannot be removed, and the parent wait on a virtual clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/diskimage/disk_image.h"
#include "tests/support/tree_snapshot.h"
#include "tests/updater/support.h"
#include "updater/context.h"
#include "updater/install.h"
#include "updater/parent_wait.h"

namespace vorlune::updater::testing {
namespace {

using vorlune::testing::snapshotTree;

// The real operations, except that the bundle moved into the target is damaged right after the
// exchange or move (as a disk or another process might), or the removal of one path fails.
class FaultyDisk : public BundleDisk {
 public:
  std::string damageTarget;  // when set: damage this path after it received a bundle
  std::string failRemovalOf;
  bool renamesOnly = false;  // a file system without the one-step exchange and move (NFS, FUSE, FAT)

  platform::SystemStatus exchange(const std::string& a, const std::string& b) override {
    auto done = renamesOnly ? exchangeByRenames(a, b) : BundleDisk::exchange(a, b);
    damage(b);
    return done;
  }
  platform::SystemStatus move(const std::string& from, const std::string& to) override {
    auto done = renamesOnly ? moveByRename(from, to) : BundleDisk::move(from, to);
    damage(to);
    return done;
  }
  platform::SystemStatus removeTree(const std::string& path) override {
    if (path == failRemovalOf) return SystemError{EIO, "removal of " + path};
    return BundleDisk::removeTree(path);
  }

 private:
  void damage(const std::string& path) {
    if (path != damageTarget) return;
    std::ofstream(path + "/Contents/Resources/en.lproj/Localizable.strings", std::ios::app) << "damaged";
    damageTarget.clear();  // only the first arrival
  }
};

class Road : public ::testing::Test {
 protected:
  Road()
      : context_{testAnchors(),
                 productRequirement(TEST_TEAM),
                 images_,
                 disk_,
                 clock_,
                 [this](platform::Duration d) { clock_.advance(d); },
                 machine_.temporary().string(),
                 [](const char*) { return std::nullopt; },
                 [this](const platform::LaunchSpec& spec) {
                   launched_.push_back(spec.program);
                   return platform::SystemStatus{};
                 }} {
    source_ = machine_.root() / "new/Vorlune AI.app";
    machine_.makeBundle(source_, {});
    machine_.packImage(source_);
  }

  UpdateRequest request(pid_t parent) const {
    return {parent,
            machine_.image().string(),
            machine_.target().string(),
            "1.1.0",
            "42",
            machine_.statusFile().string(),
            machine_.state().string(),
            (machine_.updates() / "VorluneUpdaterLocalization.bundle").string()};
  }
  std::string statusText() const {
    std::ifstream in(machine_.statusFile());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  Machine machine_;
  fs::path source_;
  platform::TarDiskImages images_;
  FaultyDisk disk_;
  platform::ManualClock clock_;
  std::vector<std::string> launched_;
  Context context_;
};

TEST_F(Road, ABundleFailingItsLastCheckIsExchangedBackAndOnlyTheOldOneRelaunched) {
  machine_.makeBundle(machine_.target(), {.version = "1.0.0", .build = "7", .resourceText = "old"});
  const auto old = snapshotTree(machine_.target());
  disk_.damageTarget = machine_.target().string();
  const UpdateRequest update = request(exitedPid());

  const auto installed = install(update, context_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(std::get<UpdateError>(installed.error()).kind, UpdateErrorKind::invalidApplication);
  EXPECT_EQ(snapshotTree(machine_.target()), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(machine_.applications()), fs::directory_iterator()), 1);
  EXPECT_TRUE(launched_.empty());

  EXPECT_EQ(reportFailure(update, context_, installed.error()), 1);
  EXPECT_NE(statusText().find("\"failed\""), std::string::npos);
  EXPECT_EQ(launched_, std::vector<std::string>{machine_.target().string() + "/Contents/MacOS/VorluneLocal"});
}

TEST_F(Road, AFreshBundleFailingItsLastCheckLeavesNothingAtTheTargetAndNothingIsStarted) {
  disk_.damageTarget = machine_.target().string();
  const UpdateRequest update = request(exitedPid());
  const auto installed = install(update, context_);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(fs::is_empty(machine_.applications()));
  reportFailure(update, context_, installed.error());
  EXPECT_TRUE(launched_.empty());
}

TEST_F(Road, WithoutTheOneStepExchangeTheOutcomesAreTheSame) {
  struct Case {
    const char* name;
    bool installed;  // an old bundle at the target
    bool damage;     // the bundle in place fails its last check
  };
  for (const Case& row :
       {Case{"control: an update", true, false}, Case{"a fresh installation", false, false},
        Case{"an update exchanged back", true, true}, Case{"a fresh bundle taken back", false, true}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(machine_.target());
    if (row.installed)
      machine_.makeBundle(machine_.target(), {.version = "1.0.0", .build = "7", .resourceText = "old"});
    const auto old = snapshotTree(machine_.target());
    machine_.packImage(source_);
    disk_.renamesOnly = true;
    disk_.damageTarget = row.damage ? machine_.target().string() : "";
    const auto installed = install(request(exitedPid()), context_);
    EXPECT_EQ(installed.ok(), !row.damage);
    EXPECT_EQ(snapshotTree(machine_.target()), row.damage ? old : snapshotTree(source_));
    const std::size_t left = row.installed || !row.damage ? 1 : 0;
    EXPECT_EQ(static_cast<std::size_t>(
                  std::distance(fs::directory_iterator(machine_.applications()), fs::directory_iterator())),
              left);
    EXPECT_TRUE(fs::is_empty(machine_.temporary()));
  }
}

TEST_F(Road, ALegacyBundleThatCannotBeRemovedDoesNotFailAGoodInstallation) {
  const fs::path legacy = machine_.applications() / "Vorlune Local.app";
  machine_.makeBundle(legacy, {.version = "0.9.0", .build = "3"});
  disk_.failRemovalOf = legacy.string();
  ASSERT_TRUE(install(request(exitedPid()), context_));
  EXPECT_NE(statusText().find("\"installed\""), std::string::npos);
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_EQ(snapshotTree(machine_.target()), snapshotTree(source_));
  EXPECT_EQ(launched_.size(), 1u);
}

TEST_F(Road, TheParentIsAwaitedNinetySecondsAndNeverRelaunchedOverWhileItRuns) {
  machine_.makeBundle(machine_.target(), {.version = "1.0.0", .build = "7"});
  const pid_t parent = ::fork();
  if (parent == 0) {
    ::pause();
    ::_exit(0);
  }
  const platform::TimePoint start = clock_.now();
  const UpdateRequest update = request(parent);
  const auto installed = install(update, context_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(std::get<UpdateError>(installed.error()).kind, UpdateErrorKind::parentDidNotExit);
  EXPECT_GE(clock_.now() - start, std::chrono::seconds(90));
  EXPECT_LT(clock_.now() - start, std::chrono::seconds(91));
  EXPECT_TRUE(fs::exists(machine_.image()));
  reportFailure(update, context_, installed.error());
  EXPECT_TRUE(launched_.empty());

  ::kill(parent, SIGKILL);  // a zombie until reaped: it has exited
  while (processRunning(parent)) ::usleep(1000);
  const platform::TimePoint zombie = clock_.now();
  EXPECT_TRUE(waitForExit(parent, clock_, context_.sleep));
  EXPECT_EQ(clock_.now(), zombie);
  ::waitpid(parent, nullptr, 0);
}

}  // namespace
}  // namespace vorlune::updater::testing
