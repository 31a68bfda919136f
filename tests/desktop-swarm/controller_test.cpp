// The supervisor against the stand-in agent: real processes and loopback HTTP, with the control
// and main queues on a virtual clock, so that 1-3 s restart delays, 10 s health checks and the
// 15 s handshake time-out are stepped through instead of waited for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/swarm/swarm_agent_controller.h"
#include "platform/queue/manual_queue.h"

namespace vorlune::desktop::swarm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class SwarmController : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a pipe or socket whose other end has closed returns an error
  // instead of ending the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    base_ = fs::temp_directory_path() / ("swarm-controller-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    // Each folder is owner-only, because the shared-root and diagnostics checks refuse open
    // folders.
    for (const fs::path& folder : {base_, base_ / "state", base_ / "support", runtime()}) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
    fs::copy_file(VORLUNE_SWARM_STANDIN, runtime() / "vorlune-swarm-agent");
    // These are the Resources folder, version "2.4.0", build "240" and the support folder, which
    // the first launch's argv is checked against.
    place_ = {base_ / "Resources", "2.4.0", "240", base_ / "support"};
  }

  void TearDown() override {
    for (const Json& event : records()) {
      if (event["event"] == "start") ::kill(event["pid"].get<pid_t>(), SIGKILL);
    }
    controller_.reset();
    fs::remove_all(base_);
  }

  fs::path runtime() const { return base_ / "Resources" / "runtime"; }
  fs::path sharedRoot() const { return base_ / "support" / "Vorlune" / "Common V2V" / "v1"; }

  // The script holds one entry per launch, in launch order, and an empty object is a launch with
  // default behaviour. A new controller is created on each call so that a table test can start
  // repeatedly.
  void start(Json launches) {
    std::ofstream(runtime() / "vorlune-swarm-agent.script") << Json{{"launches", launches}}.dump();
    controller_ = SwarmAgentController::create({control_, diagnostics_, main_, http_, launcher_}, place_);
    controller_->start(
        base_ / "state", [this] { ++recoveries_; },
        [this](SwarmAgentResult result) { results_.push_back(std::move(result)); });
  }

  void pumpOnce() {
    // Only work that is already due runs; timed work waits until advance moves the virtual clock.
    control_->runReady();
    main_->runReady();
    diagnostics_->runReady();
  }
  // Runs the queues' due work until `done`, waiting in real time for the agent's side (the limit
  // only catches a hang).
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
    // The limit is real time, unlike the virtual clock the queues use.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pumpOnce();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Moves the virtual clock through the control queue, then runs whatever became due on every
  // queue.
  void advance(platform::Duration by) {
    control_->advance(by);
    pumpOnce();
  }

  SwarmAgentController::Snapshot snapshot() {
    SwarmAgentController::Snapshot copy;
    // The snapshot is read on the control queue, and `copy` is filled before runReady returns.
    control_->post([&] { copy = controller_->snapshot(); });
    control_->runReady();
    return copy;
  }

  // The whole record is read and parsed again on every call, so callers always see every event
  // written so far.
  std::vector<Json> records() const {
    std::vector<Json> events;
    std::ifstream in(runtime() / "vorlune-swarm-agent.record.jsonl", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A line the agent is still writing has no line feed yet.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      events.push_back(Json::parse(text.substr(at, end - at)));
    }
    return events;
  }
  std::vector<Json> events(const std::string& name, std::optional<int> launch = std::nullopt) const {
    std::vector<Json> found;
    for (const Json& event : records()) {
      if (event["event"] == name && (!launch || event["launch"] == *launch)) found.push_back(event);
    }
    return found;
  }
  std::size_t launches() const {
    std::size_t count = 0;
    // Only starts with role "launched" count; starts recorded with any other role are left out.
    for (const Json& event : events("start")) count += event["role"] == "launched";
    return count;
  }
  bool waitForLaunches(std::size_t count) {
    return pumpUntil([&] { return launches() >= count && snapshot().process.has_value(); });
  }
  bool waitForEnd() {
    return pumpUntil([&] { return !snapshot().process.has_value(); });
  }
  bool firstResultIs(SwarmAgentHostError expected) const {
    // True only when there is exactly one result and it is an error carrying the expected host
    // error.
    if (results_.size() != 1 || results_[0]) return false;
    return results_[0].error().host == expected;
  }
  std::string sharedToken() const {
    std::ifstream in(sharedRoot() / "ipc-token");
    std::string line;
    std::getline(in, line);
    return line;
  }

  // stop() waits on the control queue, which only runs when pumped here.
  std::chrono::milliseconds stopAndPump() {
    std::atomic<bool> stopped = false;
    const auto began = std::chrono::steady_clock::now();
    // stop blocks, so it runs on its own thread while this thread keeps pumping the control queue
    // it waits on.
    std::thread stopper([&] {
      controller_->stop();
      stopped = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return stopped.load(); }));
    stopper.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }

  fs::path base_;
  SwarmAgentPlace place_;
  platform::ManualClock clock_;
  // All three queues are built on the one manual clock, clock_.
  std::shared_ptr<platform::ManualQueue> control_ = std::make_shared<platform::ManualQueue>(clock_);
  std::shared_ptr<platform::ManualQueue> main_ = std::make_shared<platform::ManualQueue>(clock_);
  std::shared_ptr<platform::ManualQueue> diagnostics_ = std::make_shared<platform::ManualQueue>(clock_);
  std::shared_ptr<platform::HttpClient> http_ = std::make_shared<platform::CurlHttpClient>();
  // A test may point this at a local launcher before calling start.
  platform::Launcher* launcher_ = &platform::posixLauncher();
  std::shared_ptr<SwarmAgentController> controller_;
  std::vector<SwarmAgentResult> results_;
  int recoveries_ = 0;
};

TEST_F(SwarmController, FirstLaunchThenAnOwnerThatExitsIsRelaunchedOnItsPortWithTheSharedToken) {
  // Launch 0 writes a line to stderr and exits 2 s after its handshake; launch 1 runs with
  // defaults.
  start(Json::array({{{"exit_after_handshake_ms", 2000}, {"stderr", "agent says hello\n"}}, Json::object()}));
  ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
  ASSERT_TRUE(results_[0]);
  const SwarmAgentConnection connection = results_[0].value();
  const Json first = events("start", 0).at(0);
  const std::string root = sharedRoot().string();
  // The first launch has no --port, because there is no earlier port to keep.
  EXPECT_EQ(first["argv"], Json::array({(runtime() / "vorlune-swarm-agent").string(), "--state-database",
                                        root + "/state-v1/agent-state.db", "--shared-root", root, "--catalog",
                                        (base_ / "state" / "catalog").string(), "--catalog-publisher",
                                        (runtime() / "vorlune-service").string(), "--content-binding-manifest",
                                        (runtime() / "vorlune-ai-content-binding.json").string(), "--app-version",
                                        "2.4.0", "--app-build", "240", "--product-namespace", "ai"}));
  // The environment is PATH alone; nothing else from the test process reaches the agent.
  EXPECT_EQ(first["env"], Json::array({"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
  ASSERT_TRUE(pumpUntil([&] { return !events("stdin_line", 0).empty(); }));
  // The first launch is given its own 64-character token on stdin, different from the shared token
  // that the resulting connection carries.
  const std::string launchToken = events("stdin_line", 0).at(0)["line"];
  EXPECT_EQ(launchToken.size(), 64u);
  EXPECT_NE(launchToken, sharedToken());

  const int port = events("listen", 0).at(0)["port"];
  EXPECT_EQ(connection.port, port);
  EXPECT_EQ(connection.endpoint, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(connection.sessionToken, sharedToken());
  EXPECT_EQ(connection.memberSession, "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed");
  EXPECT_EQ(connection.modelRoot, sharedRoot() / "state-v1" / "agent-state.models");
  EXPECT_EQ(snapshot().token, sharedToken());

  // The owner exits after 2 s of real time. The 1 s restart delay is then stepped: nothing at 999
  // ms, and the second launch at 1000 ms.
  ASSERT_TRUE(waitForEnd());
  advance(999ms);
  EXPECT_EQ(launches(), 1u);
  advance(1ms);
  ASSERT_TRUE(waitForLaunches(2));
  const Json second = events("start", 1).at(0);
  ASSERT_GE(second["argv"].size(), 2u);
  // The relaunch keeps the first port by appending --port and the port as the last two arguments.
  EXPECT_EQ(second["argv"][second["argv"].size() - 2], "--port");
  EXPECT_EQ(second["argv"].back(), std::to_string(port));
  ASSERT_TRUE(pumpUntil([&] { return !events("stdin_line", 1).empty() && snapshot().ready; }));
  // The relaunch is given the shared token on stdin, not a fresh one.
  EXPECT_EQ(events("stdin_line", 1).at(0)["line"], sharedToken());
  EXPECT_EQ(snapshot().restartAttempts, 1);
  // The restart produces no second result; results report only the first start.
  EXPECT_EQ(results_.size(), 1u);

  std::ifstream log(base_ / "state" / "diagnostics" / "swarm-stderr.log");
  std::string logged((std::istreambuf_iterator<char>(log)), {});
  // The agent's stderr ends up, byte for byte, in the diagnostics log under the state folder.
  EXPECT_EQ(logged, "agent says hello\n");
}

TEST_F(SwarmController, OpenSharedRootFailsTheStartAndLaunchesNothing) {
  fs::create_directories(sharedRoot());
  ::chmod(sharedRoot().c_str(), 0755);
  start(Json::array({Json::object()}));
  ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
  EXPECT_TRUE(firstResultIs(SwarmAgentHostError::launchFailed));
  EXPECT_EQ(launches(), 0u);
  // No restart is scheduled either, so even 60 virtual seconds launch nothing.
  advance(60s);
  EXPECT_EQ(launches(), 0u);
}

TEST_F(SwarmController, StartChecksBeforeAnyLaunch) {
  struct Case {
    const char* name;
    std::function<void(SwarmAgentPlace&)> change;
    SwarmAgentHostError error;
  } cases[] = {
      {"no resource folder", [](SwarmAgentPlace& p) { p.resources.reset(); }, SwarmAgentHostError::missingExecutable},
      {"agent not executable", [this](SwarmAgentPlace&) { ::chmod((runtime() / "vorlune-swarm-agent").c_str(), 0600); },
       SwarmAgentHostError::missingExecutable},
      {"empty build", [](SwarmAgentPlace& p) { p.appBuild = ""; }, SwarmAgentHostError::unavailable},
      {"no version", [](SwarmAgentPlace& p) { p.appVersion.reset(); }, SwarmAgentHostError::unavailable},
  };
  const SwarmAgentPlace original = place_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original place and an executable agent (0700), so no earlier
    // change carries over.
    place_ = original;
    ::chmod((runtime() / "vorlune-swarm-agent").c_str(), 0700);
    c.change(place_);
    results_.clear();
    start(Json::array({Json::object()}));
    ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
    EXPECT_TRUE(firstResultIs(c.error));
    EXPECT_EQ(launches(), 0u);
  }
}

TEST_F(SwarmController, AHandshakeAfterItsTimeoutIsIgnoredAndAStuckProcessAbandonsTheRestart) {
  // The late handshake comes only once the virtual 15 s have run out and the SIGTERM has come,
  // however loaded the machine.
  start(Json::array({{{"handshake_after_sigterm", true}, {"ignore_sigterm", true}}}));
  ASSERT_TRUE(waitForLaunches(1));
  advance(15s);
  EXPECT_FALSE(snapshot().launchPending);
  ASSERT_TRUE(pumpUntil([&] { return !events("sigterm").empty() && !events("ready_line").empty(); }));
  // The pause gives the late ready line time to arrive and be handled; it must change nothing.
  std::this_thread::sleep_for(200ms);
  pumpOnce();
  EXPECT_FALSE(snapshot().ready);
  EXPECT_FALSE(snapshot().connection);
  EXPECT_TRUE(results_.empty());

  // The restart waits for the old process for 15 s after its 1 s delay, then gives up.
  advance(1s);
  // Together, 1 s and 14.9 s leave 100 ms before giving up. The next 200 ms crosses the 15 s, and
  // the first start fails with unavailable without a second launch.
  advance(14900ms);
  EXPECT_TRUE(results_.empty());
  advance(200ms);
  EXPECT_TRUE(firstResultIs(SwarmAgentHostError::unavailable));
  EXPECT_EQ(launches(), 1u);
}

// Every failed launch of the first start costs one restart, 1, 2, 3, 3, 3 s apart; the sixth
// failure's error is the first result.
TEST_F(SwarmController, SixFailedLaunchesEndTheFirstStart) {
  // Every launch prints a line that is not a ready line, so each handshake fails.
  start(Json::array({{{"raw_stdout", "not a ready line\n"}}}));
  const platform::Duration gaps[] = {1s, 2s, 3s, 3s, 3s};
  for (std::size_t i = 0; i < std::size(gaps); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waitForLaunches(i + 1));
    ASSERT_TRUE(waitForEnd());
    // One millisecond short of the gap, no new launch has started; the final 1 ms starts it. Five
    // gaps, 12 s in all, lead to six launches.
    advance(gaps[i] - 1ms);
    EXPECT_EQ(launches(), i + 1);
    advance(1ms);
  }
  ASSERT_TRUE(waitForLaunches(6));
  ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
  EXPECT_TRUE(firstResultIs(SwarmAgentHostError::invalidHandshake));
  // Five restarts were used; the sixth failure schedules none.
  EXPECT_EQ(snapshot().restartAttempts, 5);
  advance(60s);
  EXPECT_EQ(launches(), 6u);
}

TEST_F(SwarmController, AnAgentThatCannotBeStartedEndsTheFirstStartWithLaunchFailed) {
  platform::ScriptedLauncher refusing;  // no script: every launch fails with ENOENT
  launcher_ = &refusing;
  start(Json::array({Json::object()}));
  // With no process to exit, each failure is known at once. The results stay empty through the
  // five gaps and the error arrives after the sixth attempt.
  for (const platform::Duration gap : {1s, 2s, 3s, 3s, 3s}) {
    pumpOnce();
    EXPECT_TRUE(results_.empty());
    advance(gap);
  }
  pumpOnce();
  EXPECT_TRUE(firstResultIs(SwarmAgentHostError::launchFailed));
  EXPECT_EQ(refusing.launched().size(), 6u);
}

// Restarts spent on the first start are gone for the rest of the run: after the fifth an owner
// that exits stays down.
TEST_F(SwarmController, TheRestartBudgetIsSharedWithTheRestOfTheRun) {
  Json launches = Json::array();
  // Launches 0 to 4 hand back a handshake holding only a version and end without a result. Launch
  // 5 succeeds and exits 2 s later.
  for (int i = 0; i < 5; ++i) launches.push_back({{"handshake", {{"version", 1}}}});
  launches.push_back({{"exit_after_handshake_ms", 2000}});
  start(launches);
  const platform::Duration gaps[] = {1s, 2s, 3s, 3s, 3s};
  for (std::size_t i = 0; i < std::size(gaps); ++i) {
    ASSERT_TRUE(waitForLaunches(i + 1));
    ASSERT_TRUE(waitForEnd());
    advance(gaps[i]);
  }
  ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
  ASSERT_TRUE(results_[0]);
  // With all five restarts spent on the first start, the sixth launch's exit is followed by
  // nothing, even after 60 virtual seconds.
  ASSERT_TRUE(waitForEnd());
  advance(60s);
  EXPECT_EQ(this->launches(), 6u);
  EXPECT_FALSE(snapshot().ready);
  EXPECT_EQ(recoveries_, 0);
}

// A 503 relaunches at once on the same port without touching the budget. The relaunched agent
// comes back with the connection the application already has, so the application is not
// restarted, and however often that repeats, it never is.
TEST_F(SwarmController, FailingHealthRelaunchesOnThePortButNeverRestartsTheApplicationForTheSameConnection) {
  // Every health request is answered 503, and exit_on_stdin_eof lets each replaced agent leave
  // once its input is closed.
  start(Json::array({{{"health", {503}}, {"exit_on_stdin_eof", true}}}));
  ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
  ASSERT_TRUE(results_[0]);
  const std::int64_t port = results_[0]->port;
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(snapshot().healthCheckScheduled);
    // The check is due 10 s after ready. At 9999 ms there is no relaunch; the failed check at 10 s
    // relaunches at once on the same port.
    advance(9999ms);
    EXPECT_EQ(launches(), round);
    advance(1ms);
    ASSERT_TRUE(waitForLaunches(round + 1));
    const Json argv = events("start", static_cast<int>(round)).at(0)["argv"];
    EXPECT_EQ(argv.back(), std::to_string(port));
    ASSERT_TRUE(pumpUntil([&] { return snapshot().ready; }));
    // The request was served by the previous launch (round - 1), the one that answered 503. It
    // went to the network path with the shared token.
    const Json request = events("request", static_cast<int>(round - 1)).at(0);
    EXPECT_EQ(request["path"], "/swarm/v2/network");
    EXPECT_EQ(request["headers"]["x-vorlune-swarm-session"], sharedToken());
  }
  // Health relaunches draw nothing from the restart budget, and the unchanged connection runs no
  // recovery.
  EXPECT_EQ(snapshot().restartAttempts, 0);
  EXPECT_EQ(recoveries_, 0);
  EXPECT_EQ(results_.size(), 1u);
}

// An agent that takes the connection but never answers is unhealthy once the 2 s are over.
TEST_F(SwarmController, AHealthAnswerLaterThanTwoSecondsCountsAsAFailure) {
  // As the comment above says, the first agent takes the health connection and never answers; the
  // second launch runs with defaults.
  start(Json::array({{{"health", {0}}, {"exit_on_stdin_eof", true}}, Json::object()}));
  ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
  advance(10s);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitForLaunches(2));
  // At least 1.5 s of real time between the due check and the relaunch shows the 2 s request limit
  // was waited out.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_EQ(events("start", 1).at(0)["argv"].back(), std::to_string(results_[0]->port));
}

TEST_F(SwarmController, ARelaunchWithADifferentConnectionRunsTheRecoveryHandlerOnce) {
  // The relaunch reports a different member session, which makes its connection differ from the
  // first.
  start(Json::array({{{"exit_after_handshake_ms", 2000}}, {{"member_session", "fresh"}}}));
  ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
  ASSERT_TRUE(waitForEnd());
  advance(1s);
  ASSERT_TRUE(pumpUntil([&] { return recoveries_ > 0; }));
  EXPECT_TRUE(snapshot().ready);
  // Thirty more virtual seconds, including health checks against the new agent, must leave the
  // count at 1.
  advance(30s);
  EXPECT_EQ(recoveries_, 1);
  ASSERT_EQ(results_.size(), 1u);
  ASSERT_TRUE(results_[0]);
  const auto now = snapshot();
  ASSERT_TRUE(now.connection) << "the relaunched agent is still connected";
  EXPECT_NE(now.connection->memberSession, results_[0]->memberSession);
}

TEST_F(SwarmController, AHandOverLauncherMayLeaveWhileHealthChecksGoOnAgainstTheNamedAgent) {
  // The launched process leaves after hand-over. The controller stays ready without owning the
  // runtime.
  start(Json::array({{{"handover", true}}}));
  ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
  ASSERT_TRUE(results_[0]);
  ASSERT_TRUE(waitForEnd());
  EXPECT_TRUE(snapshot().ready);
  EXPECT_FALSE(snapshot().ownsRuntime);
  // The health check after 10 s goes to the named agent, and nothing is relaunched.
  advance(10s);
  ASSERT_TRUE(pumpUntil([&] { return !events("request").empty(); }));
  ASSERT_TRUE(pumpUntil([&] { return snapshot().healthCheckScheduled; }));
  EXPECT_EQ(events("request").at(0)["path"], "/swarm/v2/network");
  EXPECT_EQ(launches(), 1u);
}

TEST_F(SwarmController, StopReleasesAReadyAgentExactlyOnceAndLeavesItRunningAtEndOfInput) {
  start(Json::array({Json::object()}));
  ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
  const SwarmAgentConnection connection = results_[0].value();
  // A proxy from the environment is never used for the agent.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  // Stop sends exactly one request, the product release, before closing the agent's input.
  stopAndPump();
  ::unsetenv("http_proxy");
  const auto requests = events("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/swarm/v2/products/release");
  // The body ends with a line feed and names product "ai", the same value passed as
  // --product-namespace.
  EXPECT_EQ(requests[0]["body"], "{\"format\":\"vorlune-swarm-product-release\",\"product\":\"ai\",\"version\":1}\n");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["x-vorlune-swarm-session"], connection.sessionToken);
  EXPECT_EQ(requests[0]["headers"]["x-vorlune-member-session"], connection.memberSession);
  ASSERT_TRUE(pumpUntil([&] { return !events("stdin_eof").empty(); }));
  const pid_t agent = events("start").at(0)["pid"];
  // Signal 0 only tests that the process exists. Stop closed its input and sent no SIGTERM.
  EXPECT_EQ(::kill(agent, 0), 0);
  EXPECT_TRUE(events("sigterm").empty());

  const auto after = snapshot();
  EXPECT_TRUE(after.stopping);
  // After stop, the token is cleared and there is no connection.
  EXPECT_TRUE(after.token.empty());
  EXPECT_FALSE(after.connection);
  // Nothing that was pending does anything any more.
  advance(60s);
  EXPECT_EQ(launches(), 1u);
  EXPECT_EQ(events("request").size(), 1u);
}

TEST_F(SwarmController, StopAgainstAnAgentThatNeverAnswersTheReleaseReturnsInAboutTwoSeconds) {
  start(Json::array({{{"release", "hang"}}}));
  ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
  // The release never gets an answer, so stop returns once the request's own limit runs out.
  const auto took = stopAndPump();
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);  // the request's own 2 s, with room for a loaded machine
  ASSERT_TRUE(pumpUntil([&] { return !events("stdin_eof").empty(); }));
}

// After the agent failed, another program may hold its port: no secret goes there at quit.
TEST_F(SwarmController, StopSendsNoReleaseOnceTheAgentHasFailed) {
  start(Json::array({{{"exit_after_handshake_ms", 2000}}}));
  ASSERT_TRUE(pumpUntil([&] { return !results_.empty(); }));
  ASSERT_TRUE(waitForEnd());
  EXPECT_TRUE(snapshot().restartScheduled);

  // A socket bound to the failed agent's port takes the place of another program. SO_REUSEADDR
  // lets it bind despite earlier connections. Non-blocking makes accept return -1 at once when
  // nobody connected.
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(results_[0]->port));
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter, 4), 0);
  stopAndPump();
  // A failed accept means nothing connected, so stop sent no release, and no tokens, to that port.
  EXPECT_LT(::accept(squatter, nullptr, nullptr), 0);
  ::close(squatter);
  // The restart that was scheduled is also cancelled by stop.
  advance(60s);
  EXPECT_EQ(launches(), 1u);
}

TEST_F(SwarmController, StopDuringTheFirstStartSendsNothingAndNeverCompletes) {
  // This agent never hands back a handshake. Stop during the first start closes its input, sends
  // nothing, and the start never reports a result.
  start(Json::array({{{"no_handshake", true}}}));
  ASSERT_TRUE(waitForLaunches(1));
  stopAndPump();
  ASSERT_TRUE(pumpUntil([&] { return !events("stdin_eof").empty(); }));
  advance(60s);
  EXPECT_TRUE(results_.empty());
  EXPECT_TRUE(events("request").empty());
  EXPECT_TRUE(events("sigterm").empty());
  EXPECT_EQ(launches(), 1u);
}

}  // namespace
}  // namespace vorlune::desktop::swarm
