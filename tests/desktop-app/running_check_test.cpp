// The running-application check counts only what would make the application refuse to start, and
// the desktop tests wait on the same rule. The instances are copies of a sleeping program placed in
// bundles (the rule reads the executable and the bundle's Info.plist, never a window), started as
// this user or as another, unprivileged one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "desktop/app/running_check.h"
#include "platform/process/pinned_process.h"
#include "tests/support/other_user.h"
#include "tests/support/test_folder.h"

namespace vorlune::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 65534;

bool waitFor(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::optional<platform::ProcessRecord> recordOf(pid_t pid) {
  auto process = platform::PinnedProcess::pin(pid);
  return process ? process->record() : std::nullopt;
}

std::optional<std::string> executableOf(pid_t pid) {
  auto process = platform::PinnedProcess::pin(pid);
  return process ? process->executablePath() : std::nullopt;
}

void writeBundle(const fs::path& bundle, const std::string& identifier, const std::string& mainExecutable) {
  fs::create_directories(bundle / "Contents/MacOS");
  std::ofstream(bundle / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      << "  <key>CFBundleIdentifier</key><string>" << identifier << "</string>\n"
      << "  <key>CFBundleExecutable</key><string>" << mainExecutable << "</string>\n</dict>\n</plist>\n";
}

// The other user reaches its copy whatever the umask.
void openToOthers(const fs::path& root) {
  constexpr auto read = fs::perms::group_read | fs::perms::others_read;
  constexpr auto search = fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(root, read | search, fs::perm_options::add);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    fs::permissions(entry.path(), entry.is_directory() ? read | search : read, fs::perm_options::add);
  }
}

// The copy of a small program at `executable`, run sleeping as `user` when given; killed and
// reaped at the end.
class Instance {
 public:
  Instance(const fs::path& executable, std::optional<uid_t> user) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (user && !vorlune::testing::becomeUser(*user)) ::_exit(126);
      ::execl(executable.c_str(), executable.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Instance() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  pid_t pid() const { return pid_; }
  // Ends the instance and leaves it unreaped: a zombie.
  bool end() const {
    return ::kill(pid_, SIGKILL) == 0 && waitFor([&] {
             auto record = recordOf(pid_);
             return record && record->state == 'Z';
           });
  }

 private:
  pid_t pid_ = -1;
};

bool listed(pid_t pid, const fs::path& executable, pid_t ownPid) {
  const auto instances = runningInstances(kBundleIdentifier, ownPid);
  return std::any_of(instances.begin(), instances.end(), [&](const RunningInstance& instance) {
    return instance.pid == pid && instance.executable == executable;
  });
}

TEST(RunningCheck, CountsWhatWouldMakeTheApplicationRefuse) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  struct Row {
    const char* name;
    const char* identifier;  // the bundle's CFBundleIdentifier
    const char* runs;        // the file the instance runs, in the row's folder
    bool otherUser = false;
    bool ended = false;   // killed and not reaped
    bool ownPid = false;  // the caller names the instance as itself
    bool counted = false;
  };
  const std::string main = "Vorlune AI.app/Contents/MacOS/VorluneLocal";
  const Row rows[] = {
      {"control: this user's instance", "app.vorlune.local", main.c_str(), false, false, false, true},
      {"another user's instance", "app.vorlune.local", main.c_str(), true, false, false, false},
      {"an ended instance not yet reaped", "app.vorlune.local", main.c_str(), false, true, false, false},
      {"the caller itself", "app.vorlune.local", main.c_str(), false, false, true, false},
      {"a bundle with another identifier", "app.vorlune.other", main.c_str(), false, false, false, false},
      {"a program of the bundle that is not its main one", "app.vorlune.local",
       "Vorlune AI.app/Contents/MacOS/vorlune-helper", false, false, false, false},
      {"the program outside a bundle", "app.vorlune.local", "VorluneLocal", false, false, false, false},
  };
  vorlune::testing::TestFolder folder;
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path root = folder.path() / ("row-" + std::to_string(index++));
    writeBundle(root / "Vorlune AI.app", row.identifier, "VorluneLocal");
    const fs::path executable = root / row.runs;
    fs::create_directories(executable.parent_path());
    fs::copy_file("/bin/sleep", executable);
    fs::permissions(executable, fs::perms(0755));
    openToOthers(folder.path());
    Instance instance(executable, row.otherUser ? std::optional<uid_t>(kOtherUser) : std::nullopt);
    ASSERT_TRUE(waitFor([&] { return executableOf(instance.pid()) == executable.string(); })) << "it runs its copy";
    if (row.otherUser) {
      const auto record = recordOf(instance.pid());
      ASSERT_TRUE(record && record->realUid == kOtherUser) << "it runs as the other user";
    }
    if (row.ended) {
      ASSERT_TRUE(instance.end()) << "it ended";
    }
    const pid_t own = row.ownPid ? instance.pid() : ::getpid();
    EXPECT_EQ(listed(instance.pid(), executable, own), row.counted);
  }
}

}  // namespace
}  // namespace vorlune::desktop::app
