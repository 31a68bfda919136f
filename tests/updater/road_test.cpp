// The installation road in process, with faults chosen by operation: a bundle that fails its last
// check in place, a legacy bundle that cannot be removed, and the parent wait on a virtual clock
// (with a parent whose main thread has ended while another one still holds its instance lock).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/diskimage/disk_image.h"
#include "platform/files/descriptor_io.h"
#include "platform/files/unique_fd.h"
#include "platform/process/launcher.h"
#include "platform/process/pinned_process.h"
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

// Nobody holds the file's flock: a new open description of it can take one at once.
bool lockFree(const fs::path& file) {
  const platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// The state letter of the process's main thread ('Z' once it has exited), 0 when it is gone.
char leaderState(pid_t pid) {
  const auto pinned = platform::PinnedProcess::pin(pid);
  const auto record = pinned ? pinned->record() : std::nullopt;
  return record ? record->state : 0;
}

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

// The application ends by exiting its main thread first; until its other threads have ended too,
// the process still holds every descriptor, its instance lock among them, though its main thread
// already shows as a zombie. The updater must wait for the last thread: a new version started
// before would find the lock taken and refuse to run ("already running"), and the update would
// end with nothing running. The order is forced: the parent's last thread ends only when the
// updater's first pause in the parent wait lets it.
TEST_F(Road, TheNewVersionStartsOnlyOnceTheOldOnesLastThreadHasEndedAndReleasedItsLock) {
  machine_.makeBundle(machine_.target(), {.version = "1.0.0", .build = "7"});
  const fs::path lease = machine_.state() / "desktop-instance.lock";
  platform::LaunchSpec spec;
  spec.program = LINGERING_PARENT;
  spec.arguments = {spec.program, lease.string()};
  spec.streams = {platform::StreamSetup::pipe(), platform::StreamSetup::pipe(), platform::StreamSetup::null()};
  auto started = platform::posixLauncher().launch(spec);
  ASSERT_TRUE(started);
  platform::Child& parent = **started;
  std::uint8_t ready[6] = {};
  ASSERT_TRUE(platform::readExact(parent.output().get(), ready));
  ASSERT_EQ(std::string(ready, ready + sizeof ready), "ready\n");
  // Its main thread has ended (it says "ready" just before), its last thread holds the lock.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       leaderState(parent.pid()) != 'Z' && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(leaderState(parent.pid()), 'Z');
  ASSERT_FALSE(lockFree(lease));

  int pauses = 0;
  bool heldInThePause = false;
  std::optional<bool> freeAtRelaunch;
  context_.sleep = [&](platform::Duration pause) {
    if (pauses++ == 0) {
      heldInThePause = !lockFree(lease);
      parent.input().reset();  // its last thread returns, and the process exits
      siginfo_t exited{};
      (void)::waitid(P_PID, parent.pid(), &exited, WEXITED | WNOWAIT);  // until it has; left unreaped
    }
    clock_.advance(pause);
  };
  context_.launch = [&](const platform::LaunchSpec& relaunch) {
    launched_.push_back(relaunch.program);
    freeAtRelaunch = lockFree(lease);
    return platform::SystemStatus{};
  };
  ASSERT_TRUE(install(request(parent.pid()), context_));
  EXPECT_GE(pauses, 1) << "the updater took the application for gone while its last thread still ran";
  EXPECT_TRUE(heldInThePause);
  EXPECT_EQ(launched_, std::vector<std::string>{machine_.target().string() + "/Contents/MacOS/VorluneLocal"});
  EXPECT_EQ(freeAtRelaunch, std::optional<bool>(true))
      << "the new version was started while the old one still held its instance lock";
  parent.input().reset();
  EXPECT_EQ(parent.wait()->shellCode(), 0);
}

}  // namespace
}  // namespace vorlune::updater::testing
