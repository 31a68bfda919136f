// The application delegate's start-up, quit and restart rules against fakes of the supervised
// programs and the interface, and the state lease and the join link socket on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/app/app_delegate.h"
#include "desktop/app/join_link_socket.h"
#include "desktop/app/state_lease.h"
#include "platform/process/launcher.h"
#include "platform/queue/manual_queue.h"
#include "tests/support/unix_socket.h"

namespace vorlune::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Its period is the one FakeInterface::receiveLeagueJoin checks for, so handing it over logs a
// plain "pass to window".
const std::string kLink =
    "vorlune://league/join?challenge_id=0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b&challenge=" + std::string(40, 'c') +
    "&period=D-20260105T000000Z";

// A fresh folder made by mkdtemp and removed with its contents on destruction, so lock and socket
// files of one test never meet another's.
class Folder {
 public:
  Folder() {
    char path[] = "/tmp/vorlune-app-test-XXXXXX";
    EXPECT_NE(::mkdtemp(path), nullptr);
    path_ = path;
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Each call opens a new Directory handle, so every lease or listener can be given its own.
  platform::Directory open() const { return std::move(platform::Directory::open(path_).value()); }

 private:
  fs::path path_;
};

// The restart command's starts: each answers with the next scripted result (started unless told).
class FakeStarts {
 public:
  void expect(platform::SystemStatus result) { results_.push_back(std::move(result)); }
  const std::vector<platform::LaunchSpec>& launched() const { return launched_; }
  // Every spec is recorded before the answer, so launched() counts failed attempts too; past the
  // scripted results the answer is success.
  StartDetached start() {
    return [this](const platform::LaunchSpec& spec) -> platform::SystemStatus {
      launched_.push_back(spec);
      // launched_ already holds this spec, so the first start reads results_[0].
      if (launched_.size() > results_.size()) return {};
      return results_[launched_.size() - 1];
    };
  }

 private:
  std::vector<platform::SystemStatus> results_;
  std::vector<platform::LaunchSpec> launched_;
};

platform::SystemStatus running() { return {}; }
platform::SystemStatus failing() { return SystemError{ENOENT, "launch"}; }

// Everything the fakes see, in order.
using Log = std::vector<std::string>;

// Keeps the recovery callback and completion it is given, so a test can fire them later by hand.
class FakeSwarm final : public SwarmPort {
 public:
  explicit FakeSwarm(Log& log) : log_(log) {}
  void start(const fs::path&, std::function<void()> recovery, Completion done) override {
    log_.push_back("swarm start");
    recovery_ = std::move(recovery);
    done_ = std::move(done);
  }
  void stop() override { log_.push_back("swarm stop"); }
  Log& log_;
  std::function<void()> recovery_;
  Completion done_;
};

class FakeService final : public ServicePort {
 public:
  explicit FakeService(Log& log) : log_(log) {}
  // Tests finish this start through done_ with either a URL string or a StartFailure.
  void start(std::optional<SwarmAgentConnection> swarm, Completion done) override {
    log_.push_back(swarm ? "service start with swarm" : "service start without swarm");
    done_ = std::move(done);
  }
  void stop() override { log_.push_back("service stop"); }
  Log& log_;
  Completion done_;
};

class FakeTelemetry final : public Telemetry {
 public:
  explicit FakeTelemetry(Log& log) : log_(log) {}
  void start() override { log_.push_back("telemetry start"); }
  void stop() override { log_.push_back("telemetry stop"); }
  void becameActive() override {}
  void resignedActive() override {}
  bool enabled() const override { return false; }
  Log& log_;
};

class FakeInterface final : public Interface {
 public:
  explicit FakeInterface(Log& log) : log_(log) {}
  void showFatal(const std::string& text) override { log_.push_back("alert: " + text); }
  Result<void, StartFailure> createDesktop(const std::string& url, Telemetry*,
                                           std::optional<league::LeagueJoin> join) override {
    // createDesktop always succeeds and marks that a window exists.
    log_.push_back("window " + url + (join ? " with pass" : ""));
    desktop_ = true;
    return {};
  }
  bool hasDesktop() const override { return desktop_; }
  void showDesktop() override {}
  void receiveLeagueJoin(const league::LeagueJoin& join) override {
    // Only a period other than kLink's is written out, so a test can tell which of several links
    // arrived.
    log_.push_back(join.period_id == "D-20260105T000000Z" ? "pass to window" : "pass to window " + join.period_id);
  }
  bool isActive() const override { return false; }
  void exitLoop() override { log_.push_back("exit loop"); }
  Log& log_;
  bool desktop_ = false;
};

class DelegateTest : public ::testing::Test {
 protected:
  // state_ is opened afresh on each request, and otherRuns_ is read when the check runs. /bin/true
  // and this pid show up in restart arguments, and the last callback logs "quitting".
  AppPlaces places() {
    return {[this]() -> Result<platform::Directory, StartFailure> { return state_.open(); },
            [](const platform::Directory&) {},
            [this] { return otherRuns_; },
            "/bin/true",
            ::getpid(),
            [this] { log_.push_back("quitting"); }};
  }
  AppDelegate& delegate() {
    // Built on first use, so a test can set otherRuns_ or script launcher_ before launch.
    if (!delegate_) {
      delegate_ = std::make_unique<AppDelegate>(
          places(), swarm_, service_,
          [this](const fs::path&) -> Result<std::unique_ptr<Telemetry>, StartFailure> {
            return std::unique_ptr<Telemetry>(std::make_unique<FakeTelemetry>(log_));
          },
          interface_, main_, launcher_.start());
    }
    return *delegate_;
  }
  // Start-up up to a ready service.
  void startUp() {
    ASSERT_EQ(delegate().launch({}), std::nullopt);
    // Finishing the swarm with no connection makes the service start without one; the URL then
    // makes the service ready.
    swarm_.done_(std::nullopt);
    service_.done_(std::string("http://127.0.0.1:9"));
  }

  Folder state_;
  bool otherRuns_ = false;
  Log log_;
  FakeSwarm swarm_{log_};
  FakeService service_{log_};
  FakeInterface interface_{log_};
  platform::ManualClock clock_;
  platform::ManualQueue main_{clock_};
  FakeStarts launcher_;
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(DelegateTest, StartsInOrderAndQuitsInOrderOnce) {
  startUp();
  // The window opens at the service's URL, and telemetry starts only after it.
  EXPECT_EQ(log_, (Log{"swarm start", "service start without swarm", "window http://127.0.0.1:9", "telemetry start"}));
  log_.clear();
  delegate().quit();
  // The second quit does nothing: each step is logged once, in reverse of start-up, after the quit
  // hook.
  delegate().quit();
  EXPECT_EQ(log_, (Log{"quitting", "telemetry stop", "service stop", "swarm stop", "exit loop"}));
  // The lease is free again: a next instance can take it at once.
  EXPECT_TRUE(acquireStateLease(state_.open()));
}

TEST_F(DelegateTest, NothingStartsOrAlertsOnceQuitHasBegun) {
  ASSERT_EQ(delegate().launch({}), std::nullopt);
  swarm_.done_(std::nullopt);
  delegate().quit();  // while the desktop service is still starting
  log_.clear();
  // After quit, late completions, a swarm recovery, a restart request and links all go unanswered,
  // and a second of queue time fires nothing.
  service_.done_(std::string("http://127.0.0.1:9"));
  service_.done_(StartFailure{"The private service did not become ready."});
  swarm_.recovery_();
  delegate().restartApplication([this](bool, std::string) { log_.push_back("answered"); });
  delegate().openLinks({kLink});
  main_.advance(1s);
  EXPECT_TRUE(log_.empty()) << log_.front();
  EXPECT_TRUE(launcher_.launched().empty());
}

TEST_F(DelegateTest, RestartsStartOneInstanceAndQuitSoonAfter) {
  startUp();
  launcher_.expect(running());
  std::vector<std::pair<bool, std::string>> answers;
  auto answer = [&](bool ok, std::string text) { answers.emplace_back(ok, text); };
  // Two requests and a recovery start one instance, and both callers are told it worked.
  delegate().restartApplication(answer);
  delegate().restartApplication(answer);
  swarm_.recovery_();
  ASSERT_EQ(launcher_.launched().size(), 1u);
  const auto& spec = launcher_.launched()[0];
  EXPECT_EQ(spec.environment, platform::currentEnvironment());
  // The new instance gets this environment and --restart-parent-pid with this pid, which it reads
  // to wait for this one.
  EXPECT_EQ(spec.arguments,
            (std::vector<std::string>{"/bin/true", "--restart-parent-pid", std::to_string(::getpid())}));
  EXPECT_EQ(answers, (std::vector<std::pair<bool, std::string>>{{true, ""}, {true, ""}}));
  // Terminating begins between 200 and 250 ms after the restart.
  main_.advance(200ms);
  EXPECT_FALSE(delegate().terminating());
  main_.advance(50ms);
  EXPECT_TRUE(delegate().terminating());
}

TEST_F(DelegateTest, ARestartThatCannotStartIsTriedAgainNextTime) {
  startUp();
  launcher_.expect(failing());
  launcher_.expect(failing());
  launcher_.expect(running());
  std::vector<std::pair<bool, std::string>> answers;
  // The first start fails and the caller gets the failure text at once. Each recovery tries again,
  // the third start succeeds, and no second answer follows.
  delegate().restartApplication([&](bool ok, std::string text) { answers.emplace_back(ok, text); });
  swarm_.recovery_();
  swarm_.recovery_();
  EXPECT_EQ(launcher_.launched().size(), 3u);
  EXPECT_EQ(answers,
            (std::vector<std::pair<bool, std::string>>{{false, "Vorlune AI could not restart automatically."}}));
  main_.advance(1s);
  EXPECT_TRUE(delegate().terminating());
}

TEST_F(DelegateTest, ASecondInstanceHandsItsLinkToTheFirst) {
  startUp();
  log_.clear();
  // A peer that connects and sends nothing holds only its own connection.
  const platform::UniqueFd silent = vorlune::testing::connectToUnixSocket(state_.path() / kJoinLinkSocket);
  // This idle connection stays open, so the listener must still serve the second instance.
  ASSERT_TRUE(silent.valid());

  Log secondLog;
  FakeSwarm swarm(secondLog);
  FakeService service(secondLog);
  FakeInterface interface(secondLog);
  // The later instances share the first one's places, queue and starts but log into their own
  // fakes.
  AppDelegate second(places(), swarm, service, nullptr, interface, main_, launcher_.start());
  std::optional<int> leave;
  // launch runs on its own thread while this one pumps main_, which hands the forwarded link to
  // the first instance.
  std::thread([&] { leave = second.launch({kLink}); }).detach();
  // The links reach the first instance through its main queue.
  for (auto until = std::chrono::steady_clock::now() + 60s; log_.empty() && std::chrono::steady_clock::now() < until;) {
    main_.runReady();
    std::this_thread::sleep_for(5ms);
  }
  for (auto until = std::chrono::steady_clock::now() + 60s; !leave && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(leave, 0);
  EXPECT_EQ(log_, (Log{"pass to window"}));
  EXPECT_TRUE(secondLog.empty()) << "no alert, nothing started";

  AppDelegate third(places(), swarm, service, nullptr, interface, main_, launcher_.start());
  // With no links to hand over, the third instance only alerts that another is running.
  EXPECT_EQ(third.launch({}), std::nullopt);
  EXPECT_EQ(secondLog, (Log{"alert: Vorlune AI is already running."}));
}

TEST_F(DelegateTest, APassBeforeTheWindowWaitsForIt) {
  // A link given at launch is held until the window exists, then goes into createDesktop.
  ASSERT_EQ(delegate().launch({kLink}), std::nullopt);
  swarm_.done_(std::nullopt);
  service_.done_(std::string("http://127.0.0.1:9"));
  EXPECT_NE(std::find(log_.begin(), log_.end(), "window http://127.0.0.1:9 with pass"), log_.end());
}

TEST_F(DelegateTest, OfLinksArrivingTogetherTheLastValidOneIsThePass) {
  startUp();
  log_.clear();
  auto link = [](const std::string& period) {
    return "vorlune://league/join?challenge_id=0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b&challenge=" + std::string(40, 'c') +
           "&period=" + period;
  };
  // parseLeagueURL refuses an M- period, so the last valid link is the W- one.
  delegate().openLinks({link("D-20260106T000000Z"), link("W-20260112T000000Z"), link("M-20260101T000000Z")});
  EXPECT_EQ(log_, (Log{"pass to window W-20260112T000000Z"}));
  delegate().openLinks({link("M-20260101T000000Z"), "vorlune://league/join"});
  EXPECT_EQ(log_.size(), 1u) << "no valid link: nothing changes";
}

TEST_F(DelegateTest, RunningApplicationCheckRefuses) {
  // Set before the delegate is built, so its check during launch finds another run.
  otherRuns_ = true;
  EXPECT_EQ(delegate().launch({}), std::nullopt);
  EXPECT_EQ(log_, (Log{"alert: Vorlune AI is already running."}));
}

// In a fresh folder each time: a lock file that is a symbolic link or a folder fails as
// serviceLaunch, and one with a second hard link fails as alreadyRunning. An existing plain file
// is accepted and set to 0600.
TEST(StateLease, LockFileChecks) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& folder)> prepare;
    std::optional<HostError::Kind> error;
  };
  const Row rows[] = {
      {"control: fresh", [](const fs::path&) {}, std::nullopt},
      {"existing with mode 0644 (repaired)",
       [](const fs::path& f) {
         std::ofstream(f / kInstanceLockFile) << "x";
         fs::permissions(f / kInstanceLockFile, fs::perms(0644));
       },
       std::nullopt},
      {"symbolic link",
       [](const fs::path& f) {
         std::ofstream(f / "elsewhere");
         fs::create_symlink(f / "elsewhere", f / kInstanceLockFile);
       },
       HostError::Kind::serviceLaunch},
      {"hard link",
       [](const fs::path& f) {
         std::ofstream(f / "other");
         fs::create_hard_link(f / "other", f / kInstanceLockFile);
       },
       HostError::Kind::alreadyRunning},
      {"a folder", [](const fs::path& f) { fs::create_directory(f / kInstanceLockFile); },
       HostError::Kind::serviceLaunch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folder folder;
    row.prepare(folder.path());
    auto lease = acquireStateLease(folder.open());
    ASSERT_EQ(bool(lease), !row.error);
    if (row.error) {
      EXPECT_EQ(lease.error().kind, *row.error);
      continue;
    }
    struct stat status {};
    ASSERT_EQ(::stat((folder.path() / kInstanceLockFile).c_str(), &status), 0);
    // Only the permission bits are compared, so the 0644 row shows that the mode is changed.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    auto second = acquireStateLease(folder.open());
    ASSERT_FALSE(second) << "held already";
    EXPECT_EQ(second.error().kind, HostError::Kind::alreadyRunning);
    releaseStateLease(*lease);
    EXPECT_TRUE(acquireStateLease(folder.open()));
  }
}

// The listener makes a 0600 socket file in the folder and passes each forwarded batch, in order,
// to its callback on the main queue. Forwarding to a folder with no listener fails.
TEST(JoinLinkSocket, PrivateSocketCarriesLinksToTheMainQueue) {
  Folder folder;
  platform::ManualClock clock;
  platform::ManualQueue main(clock);
  std::vector<std::string> received;
  auto listener = JoinLinkListener::listen(folder.open(), main, [&](std::vector<std::string> links) {
    EXPECT_TRUE(main.isCurrent());
    received = std::move(links);
  });
  ASSERT_TRUE(listener);
  struct stat status {};
  ASSERT_EQ(::stat((folder.path() / kJoinLinkSocket).c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(forwardJoinLinks(folder.open(), {"vorlune://a", "vorlune://b"}));
  // Links arrive from another thread, so this one runs the queue until they land, for at most a
  // minute.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       received.empty() && std::chrono::steady_clock::now() < until;) {
    main.runReady();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(received, (std::vector<std::string>{"vorlune://a", "vorlune://b"}));
  EXPECT_FALSE(forwardJoinLinks(Folder().open(), {"vorlune://a"})) << "no instance listens there";
}

}  // namespace
}  // namespace vorlune::desktop::app
