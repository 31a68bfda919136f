// The desktop service's supervision against the stand-in: what it is given, how its handshake and
// readiness are judged, what each refusal says, and how it is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "desktop/supervision/diagnostic_log.h"
#include "platform/queue/clock.h"
#include "service_fixture.h"

namespace vorlune::desktop::service::testing {
namespace {

// Second fixed values for the swarm connection; they must appear unchanged in the document written
// to standard input.
constexpr std::string_view kSharedToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr std::string_view kMemberSession = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The endpoint, session token, member session, port 9311 and model root; the model root comes back
// as VORLUNE_SWARM_MODEL_ROOT in the child's environment.
supervision::SwarmAgentConnection swarmConnection() {
  return {"http://127.0.0.1:9311", std::string(kSharedToken), std::string(kMemberSession), 9311,
          "/home/member/.local/share/Vorlune/Common V2V/v1/state-v1/agent-state.models"};
}

std::string textOf(const Result<std::string, ServiceError>& result) {
  // Turns a result into the text the rows list: "success", or the message describe gives for the
  // error.
  return result ? "success" : describe(result.error());
}

Json requestsTo(const Json& record, const std::string& target) {
  Json found = Json::array();
  // A record without "requests" gives an empty array rather than an error.
  for (const Json& request : record.value("requests", Json::array())) {
    if (request["target"] == target) found.push_back(request);
  }
  return found;
}

using ServiceStart = ServiceFixture;

TEST_F(ServiceStart, PassesArgumentsEnvironmentAndInputExactly) {
  struct Row {
    const char* name;
    std::optional<supervision::SwarmAgentConnection> swarm;
    std::string document;
  };
  const Row rows[] = {
      {"without a swarm connection", std::nullopt,
       R"({"available":false,"format":"vorlune-swarm-connection","version":1})"},
      {"with a swarm connection", swarmConnection(),
       R"({"app_build":417,"app_version":"1.4.2","available":true,"channel":"lite","endpoint":"http://127.0.0.1:9311",)"
       R"("format":"vorlune-swarm-connection","member_session":")" +
           std::string(kMemberSession) + R"(","platform":"macos-arm64","product":"ai","protocol":2,"session_token":")" +
           std::string(kSharedToken) + R"(","version":2})"},
  };
  // Each row builds a new controller, and each row ends with stop and the record file removed, so
  // the next row's record() cannot read the previous run.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceController& supervisor = controller();
    auto result = start(row.swarm);
    ASSERT_TRUE(result) << textOf(result);
    // Waits for "requests", so the readiness request has been recorded before anything is checked.
    const Json record = this->record("requests");
    const std::vector<std::string> argv = record["argv"];
    // The argument order is fixed: each flag comes right before its value, ending with a fixed
    // build stamp.
    EXPECT_EQ(argv,
              (std::vector<std::string>{service().string(), "--catalog", (state_ / "catalog").string(), "--database",
                                        (state_ / "console.db").string(), "--ui-root", (resources_ / "ui").string(),
                                        "--installation-id", std::string(kInstallationID), "--device-signer",
                                        signer().string(), "--build-published-at", "2026-11-11T18:34:05Z"}));
    // HOME and LANG pass through, PATH becomes a fixed system list, SECRET is dropped, and HF_HOME
    // and PYTHONNOUSERSITE are added.
    std::set<std::string> expectedEnvironment = {"HOME=/home/member", "LANG=de_DE.UTF-8",
                                                 "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                                 "HF_HOME=" + (state_ / "huggingface").string(), "PYTHONNOUSERSITE=1"};
    if (row.swarm) expectedEnvironment.insert("VORLUNE_SWARM_MODEL_ROOT=" + row.swarm->modelRoot.string());
    EXPECT_EQ(record["env"].get<std::set<std::string>>(), expectedEnvironment);
    // The set comparison would merge duplicate entries, so the raw count is checked as well.
    EXPECT_EQ(record["env"].size(), expectedEnvironment.size());
    // Standard input is the token line followed by one compact JSON document, each ending in a
    // line feed. Without a swarm connection the document is version 1 with available false; with
    // one it is version 2 with all fields, and its keys appear in sorted order.
    EXPECT_EQ(record["stdin"], std::string(kToken) + "\n" + row.document + "\n");

    const Json health = requestsTo(record, "/api/v1/health");
    // One GET to the health path carrying the session token was enough for readiness here.
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0]["method"], "GET");
    EXPECT_EQ(health[0]["headers"]["x-vorlune-session"], kToken);
    // The string the completion returns is the same base URL the controller reports afterwards.
    EXPECT_EQ(*result, supervisor.baseURL());
    EXPECT_TRUE(result->starts_with("http://127.0.0.1:"));
    EXPECT_EQ(supervisor.token(), kToken);
    EXPECT_EQ(supervisor.installationID(), kInstallationID);
    EXPECT_EQ(supervisor.deviceSigner(), signer());
    supervisor.stop();
    fs::remove(resources_ / "runtime/vorlune-service.record.json");
  }
}

TEST_F(ServiceStart, RefusalsComeAtOnceWithTheirTexts) {
  struct Row {
    const char* name;
    std::function<void(ServiceSources&)> spoil;
    bool withSwarm;
    std::string text;
  };
  // The control row shows that build 0 is only refused when a swarm document has to be written.
  const Row rows[] = {
      {"control: build 0 is not needed without a swarm connection",
       [this](ServiceSources&) { bundleInfo_["CFBundleVersion"] = "0"; }, false, "success"},
      {"no resource folder",
       [](ServiceSources& sources) {
         sources.resourceDirectory = []() -> Result<fs::path, HostError> {
           return HostError::missingResource("its application resources");
         };
       },
       false, "Vorlune AI is missing its application resources."},
      {"service executable missing", [this](ServiceSources&) { fs::remove(service()); }, false,
       "Vorlune AI is missing the desktop service."},
      {"service not executable", [this](ServiceSources&) { fs::permissions(service(), fs::perms(0644)); }, false,
       "Vorlune AI is missing the desktop service."},
      {"service is a folder",
       [this](ServiceSources&) {
         fs::remove(service());
         fs::create_directory(service());
         fs::permissions(service(), fs::perms(0755));
       },
       false, "Vorlune AI is missing the desktop service."},
      {"device signer missing", [this](ServiceSources&) { fs::remove(signer()); }, false,
       "Vorlune AI is missing the installation proof signer."},
      {"page missing", [this](ServiceSources&) { fs::remove(resources_ / "ui/index.html"); }, false,
       "Vorlune AI is missing the desktop interface."},
      {"state directory unavailable",
       [](ServiceSources& sources) {
         sources.stateDirectory = []() -> Result<fs::path, SystemError> {
           return SystemError{EACCES, "creation of the state directory"};
         };
       },
       false, "creation of the state directory: Permission denied"},
      {"no random bytes",
       [](ServiceSources& sources) { sources.secureToken = [] { return std::optional<std::string>(); }; }, false,
       "Vorlune AI could not start its private service."},
      {"installation identifier unavailable",
       [](ServiceSources& sources) {
         sources.installationIdentifier = [](const fs::path&) -> Result<std::string, SystemError> {
           return SystemError{EROFS, "write of installation-id"};
         };
       },
       false, "write of installation-id: Read-only file system"},
      {"the launch fails", [this](ServiceSources&) { writeFile(service(), "not a program\n", fs::perms(0755)); }, false,
       "posix_spawn: Exec format error"},
      {"build 0 with a swarm connection", [this](ServiceSources&) { bundleInfo_["CFBundleVersion"] = "0"; }, true,
       "Vorlune AI could not start its private service."},
      {"build not a number", [this](ServiceSources&) { bundleInfo_["CFBundleVersion"] = "4.1"; }, true,
       "Vorlune AI could not start its private service."},
      {"no short version", [this](ServiceSources&) { bundleInfo_.erase("CFBundleShortVersionString"); }, true,
       "Vorlune AI could not start its private service."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceSources spoiled = sources();
    // Rows either replace a source in the copy or change fixture state such as bundleInfo_ or the
    // files under resources_.
    row.spoil(spoiled);
    controller(std::move(spoiled), quickOptions());
    bool immediate = false;
    auto result = start(row.withSwarm ? std::optional(swarmConnection()) : std::nullopt, &immediate);
    EXPECT_EQ(textOf(result), row.text);
    if (!result) {
      // Every refusal reaches the completion on the calling thread, before start returns.
      EXPECT_TRUE(immediate);
      // The bundle values are read after the launch, when standard input is written.
      if (row.withSwarm) {
        // record() waits for "pid", so the swarm rows prove that the launch happened before the
        // bundle value was refused.
        EXPECT_TRUE(record().contains("pid"));
      } else {
        // Every other refusal comes before launch, so no record file appears.
        EXPECT_FALSE(fs::exists(resources_ / "runtime/vorlune-service.record.json"));
      }
    }
    controller_->stop();
    // A fresh tree for each row, because rows delete or replace files and change fixture maps that
    // later rows must not see.
    TearDown();
    SetUp();
  }
}

TEST_F(ServiceStart, HandshakeIsJudgedOnTheServiceOutput) {
  const std::string good =
      R"({"format":"vorlune-desktop-service","version":1,"host":"127.0.0.1","port":{port},"pid":{pid}})";
  struct Row {
    const char* name;
    Json script;
    std::string text;
  };
  const Row rows[] = {
      {"control: slow chunks",
       {{"stdout",
         {{{"text", good.substr(0, 20)}},
          {{"text", good.substr(20)}, {"delay_ms", 100}},
          {{"text", "\n"}, {"delay_ms", 100}}}}},
       "success"},
      {"no line feed, then end of output", {{"stdout", {{{"text", good}}}}, {"close_stdout", true}}, "success"},
      {"leading line feed",
       {{"stdout", {{{"text", "\n" + good + "\n"}}}}},
       "The private service returned an invalid handshake."},
      {"pid of another process",
       {{"stdout",
         {{{"text", R"({"format":"vorlune-desktop-service","version":1,"host":"127.0.0.1","port":{port},"pid":1})"
                    "\n"}}}}},
       "The private service returned an invalid handshake."},
      {"endless output without a line feed",
       {{"stdout", Json::array()}, {"endless_stdout", true}},
       "The private service returned an invalid handshake."},
      {"silent service: the 30 s limit (shortened) ends the wait",
       {{"stdout", Json::array()}},
       "The private service returned an invalid handshake."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script(row.script);
    auto options = quickOptions();
    // A 5 s limit ends the silent row early while still leaving the slow-chunk row plenty of time.
    options.timings.handshakeLimit = 5s;
    controller(options);
    // Starting at true makes a start that never completes fail the check below as well.
    bool immediate = true;
    const auto began = std::chrono::steady_clock::now();
    auto result = start(std::nullopt, &immediate);
    EXPECT_EQ(textOf(result), row.text);
    // Outcomes that depend on the handshake always arrive later, on another thread, unlike the
    // refusals before launch.
    EXPECT_FALSE(immediate);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 25s);  // the real limit is 30 s
    controller_->stop();
  }
}

TEST_F(ServiceStart, ReadinessIsPolledUntil200OrTheServiceEnds) {
  struct Row {
    const char* name;
    Json script;
    int attempts;
    std::string text;
    std::size_t healthRequests;  // 0: not counted
  };
  // Three 503 answers and then a 200 take four health requests. Never ready with 5 attempts takes
  // exactly 5. The exiting row is not counted.
  const Row rows[] = {
      {"control: 503 three times, then 200", {{"unready_polls", 3}}, 600, "success", 4},
      {"never ready: every attempt used", {{"never_ready", true}}, 5, "The private service did not become ready.", 5},
      {"exits before it is ready: polling stops",
       {{"never_ready", true}, {"exit_after_handshake", true}},
       600,
       "The private service did not become ready.",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script(row.script);
    auto options = quickOptions();
    options.timings.healthAttempts = row.attempts;
    // At 100 ms apart, 600 attempts would take 60 s, so the exiting row finishing under 30 s shows
    // that polling stopped when the process ended.
    options.timings.healthInterval = 100ms;
    controller(options);
    const auto began = std::chrono::steady_clock::now();
    auto result = start();
    EXPECT_EQ(textOf(result), row.text);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // 600 polls 100 ms apart would take 60 s
    if (row.healthRequests > 0) {
      EXPECT_EQ(requestsTo(record(), "/api/v1/health").size(), row.healthRequests);
    }
    controller_->stop();
    // Removed so the next row's record() does not read this row's requests.
    fs::remove(resources_ / "runtime/vorlune-service.record.json");
  }
}

TEST_F(ServiceStart, AFailedStartIsNotRetried) {
  // A lone line feed as the first line gives an invalid handshake.
  script({{"stdout", {{{"text", "\n"}}}}});
  controller();
  EXPECT_EQ(textOf(start()), "The private service returned an invalid handshake.");
  bool immediate = false;
  // The second start is refused on the calling thread with the general text; the controller does
  // not launch again.
  EXPECT_EQ(textOf(start(std::nullopt, &immediate)), "Vorlune AI could not start its private service.");
  EXPECT_TRUE(immediate);
  controller_->stop();
}

using ServiceStop = ServiceFixture;

bool gone(pid_t pid) {
  // Reads /proc/<pid>/stat, where the state letter comes two characters after the last ')'.
  // Searching from the end copes with a command name that itself holds ')'. For "123 (svc) Z 1
  // ...", rfind(')') + 2 lands on 'Z'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // No file, meaning no such process, or state Z, meaning exited but not yet reaped, both count as
  // gone.
  return text.empty() || text.substr(text.rfind(')') + 2, 1) == "Z";
}

// The stop's waits run on a virtual clock that the main loop's turns move forward, so the full
// 70 s and 1 s are checked without sleeping through them.
TEST_F(ServiceStop, ShutdownRequestThenWaitThenTerminateThenKill) {
  // A service that writes nothing to standard output, so no handshake is ever accepted.
  const Json silent = {{"stdout", Json::array()}};
  struct Row {
    const char* name;
    Json script;
    bool handshakeAccepted;
    bool shutdownRequested;
    std::vector<std::string> signals;
    platform::Duration least;
    platform::Duration most;
  };
  // The bounds are virtual time. The request is ignored for 70 s before SIGTERM, then 1 s more
  // before SIGKILL, which makes exactly 71 s. SIGKILL cannot be caught, so the service can record
  // only "TERM".
  const Row rows[] = {
      // The clock moves 50 ms a turn however slowly the service runs: the bound is loose.
      {"control: exits on the shutdown request", Json::object(), true, true, {}, 0s, 60s},
      {"ignores the request: SIGTERM after 70 s", {{"shutdown", "ignore"}}, true, true, {"TERM"}, 70s, 71s},
      {"ignores the request and SIGTERM: SIGKILL 1 s later",
       {{"shutdown", "ignore"}, {"ignore_sigterm", true}},
       true,
       true,
       {"TERM"},
       71s,
       71s},
      // Without the mend it would wait the full 70 s first.
      {"no handshake accepted: SIGTERM at once, no request", silent, false, false, {"TERM"}, 0s, 1s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script(row.script);
    // A fresh virtual clock for each row, so each row measures from its own start.
    platform::ManualClock clock;
    auto options = quickOptions();
    options.timings.handshakeLimit = 10s;  // real time: the silent row waits it out
    options.clock = &clock;
    // The waits run on the virtual clock but the shutdown request in real time: on a loaded machine
    // the 70 s could pass before the request has reached the stand-in, so the clock moves only once
    // the stand-in has it (or after a minute of real time, should it never come).
    const auto pumpingSince = std::chrono::steady_clock::now();
    // The controller calls this with the slice it is waiting for. Advancing the clock here is the
    // only way virtual time moves.
    options.pump = [&](platform::Duration slice) {
      const bool requestArrived =
          readFile(resources_ / "runtime/vorlune-service.record.json").find("/api/v1/native/shutdown") !=
          std::string::npos;
      // Rows without a shutdown request advance at once; the others wait until the request appears
      // in the record file.
      if (!row.shutdownRequested || requestArrived || std::chrono::steady_clock::now() - pumpingSince > 60s) {
        clock.advance(slice);
      }
      // The 1 ms sleep keeps the pump from spinning while the clock is held back.
      std::this_thread::sleep_for(1ms);
    };
    ServiceController& supervisor = controller(options);
    auto result = start();
    ASSERT_EQ(static_cast<bool>(result), row.handshakeAccepted) << textOf(result);
    // The pid is kept to check later that the process really ended.
    const pid_t pid = record()["pid"];

    // Measured on the virtual clock, so the 70 s and 1 s waits cost no real time.
    const auto began = clock.now();
    supervisor.stop();
    const auto took = clock.now() - began;
    EXPECT_GE(took, row.least);
    EXPECT_LE(took, row.most);

    // Waits for "exited" when no signal is expected, otherwise for "signals", so the record is
    // complete before it is checked.
    const Json recorded = record(row.signals.empty() ? "exited" : "signals");
    EXPECT_EQ(requestsTo(recorded, "/api/v1/native/shutdown").size(), row.shutdownRequested ? 1u : 0u);
    if (row.shutdownRequested) {
      const Json request = requestsTo(recorded, "/api/v1/native/shutdown")[0];
      EXPECT_EQ(request["method"], "POST");
      EXPECT_EQ(request["headers"]["x-vorlune-session"], kToken);
      EXPECT_EQ(request["headers"]["x-vorlune-native"], "vorlune-native-v1");
      EXPECT_EQ(request["body"], "");
    }
    // value gives an empty list when no signal was recorded; the list is in the order the signals
    // came.
    EXPECT_EQ(recorded.value("signals", std::vector<std::string>{}), row.signals);
    // Waits up to 60 s of real time for the process to end or become a zombie.
    for (auto until = std::chrono::steady_clock::now() + 60s; !gone(pid) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone(pid));
    // The token and base URL are cleared in every row, including the one whose handshake was
    // refused.
    EXPECT_EQ(supervisor.token(), "");
    EXPECT_EQ(supervisor.baseURL(), std::nullopt);
    fs::remove(resources_ / "runtime/vorlune-service.record.json");
  }
}

TEST_F(ServiceStop, ClearsTheSecretsAlsoWhenTheServiceHasGone) {
  {
    SCOPED_TRACE("never launched: returns at once");
    ServiceController& supervisor = controller();
    // With no process to stop, stop returns and still leaves the token empty.
    supervisor.stop();
    EXPECT_EQ(supervisor.token(), "");
  }
  {
    SCOPED_TRACE("already exited");
    script({{"never_ready", true}, {"exit_after_handshake", true}});
    ServiceController& supervisor = controller();
    EXPECT_FALSE(start());
    EXPECT_EQ(supervisor.token(), kToken);  // the failed start left them in place
    EXPECT_TRUE(supervisor.baseURL());
    // Waits until the process has exited, so stop finds it already gone.
    record("exited");
    supervisor.stop();
    EXPECT_EQ(supervisor.token(), "");
    EXPECT_EQ(supervisor.baseURL(), std::nullopt);
    EXPECT_EQ(supervisor.installationID(), "");
    EXPECT_EQ(supervisor.deviceSigner(), std::nullopt);
    // A process that had already ended received no signal.
    EXPECT_FALSE(record("exited").contains("signals"));
  }
}

TEST_F(ServiceStart, StandardErrorEndsInTheCappedLogWithTheNewestBytes) {
  // Three times the cap, so at least two caps' worth of output has to be dropped from the log.
  const std::size_t total = 3 * supervision::kDiagnosticLogCap;
  // Standard error comes in 64 KiB writes.
  script({{"stderr_bytes", total}, {"stderr_chunk", 65'536}});
  ServiceController& supervisor = controller();
  ASSERT_TRUE(start());
  // The stand-in's pattern: one pseudo-random letter per 4 KiB block, so no earlier part of the
  // stream passes for its end.
  std::string expected;
  for (std::size_t i = 0; i < total; ++i) {
    // Block index i / 4096 is multiplied by a fixed constant in 32-bit unsigned arithmetic, so the
    // product wraps at 2^32. Bits from 20 upward are then taken modulo 26. All bytes in one
    // 4096-byte block share a letter.
    expected.push_back(static_cast<char>('a' + (static_cast<std::uint32_t>(i / 4096) * 2654435761u >> 20) % 26));
  }
  std::string written;
  // The log fills while the service runs, so it is polled until it matches the end of the stream.
  // A log of 4096 bytes or fewer could lie inside a single run of one letter and match anywhere.
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    written = readFile(log());
    if (written.size() > 4096 && expected.ends_with(written)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(written.size(), supervision::kDiagnosticLogCap);
  EXPECT_GT(written.size(), 4096u);
  EXPECT_TRUE(expected.ends_with(written)) << written.size();
  EXPECT_EQ(fs::status(log()).permissions(), fs::perms(0600));
  // The diagnostics folder is created with mode 0700.
  EXPECT_EQ(fs::status(state_ / "diagnostics").permissions(), fs::perms(0700));
  supervisor.stop();
}

}  // namespace
}  // namespace vorlune::desktop::service::testing
