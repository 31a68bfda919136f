// VorluneLocal in a real window: start-up, second instances, join links, the agent's connection and
// quit (the fixture is in application_fixture.h).
#include <sys/wait.h>

#include <algorithm>

#include "platform/files/descriptor_io.h"
#include "tests/desktop/application_fixture.h"

namespace vorlune::desktop {
namespace {

const std::string kLink =
    "vorlune://league/join?challenge_id=0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b&challenge=" + std::string(40, 'c') +
    "&period=D-20260105T000000Z";

// Four instances run in turn, and each check relies on the one before it. The first instance must
// hold the window before the second is refused and before the link is handed over. It must also
// have quit before the last one can start.
TEST_F(Application, StartsOnTheServicePageRefusesASecondInstanceAndQuitsInOrder) {
  platform::Child& first = start();
  ASSERT_TRUE(waitFor([&] { return pageShown(); })) << "the window's web view loads the service's page";
  struct stat status {};
  // lstat does not follow a symlink, so the mode belongs to the state directory itself. Masking
  // with 07777 also keeps the setuid, setgid and sticky bits, so any of them would fail the 0700
  // check.
  ASSERT_EQ(::lstat(state().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u) << "the state directory is repaired";

  platform::Child& second = start();
  EXPECT_EQ(errorLine(second, "Vorlune AI could not start: "), "Vorlune AI is already running.");
  (void)second.signal(SIGTERM);
  EXPECT_EQ(second.wait()->shellCode(), 0);

  // A join link opens a process that hands it over and leaves; the running window shows the League page.
  platform::Child& linked = start({kLink});
  EXPECT_EQ(linked.wait()->shellCode(), 0);
  EXPECT_TRUE(waitFor([&] { return pageShown(1, "/league"); }));

  ASSERT_TRUE(first.signal(SIGTERM));
  EXPECT_EQ(first.wait()->shellCode(), 0);
  Json r = record();
  ASSERT_TRUE(r["requests"].is_array());
  EXPECT_EQ(r["requests"].back()["target"], "/api/v1/native/shutdown");
  EXPECT_EQ(r["exited"], true);
  EXPECT_FALSE(fs::exists(state() / "desktop-links.sock"));

  // Once it has quit, a new instance starts.
  fs::remove(runtime() / "vorlune-service.record.json");
  platform::Child& next = start();
  EXPECT_TRUE(waitFor([&] { return pageShown(); }));
  (void)next.signal(SIGTERM);
  EXPECT_EQ(next.wait()->shellCode(), 0);
}

TEST_F(Application, TheServiceGetsTheAgentsConnectionOrNoneWhenTheAgentFails) {
  struct Row {
    const char* name;
    Json agent;
    bool available;
  };
  const Row rows[] = {
      {"agent passes its handshake", Json::object(), true},
      {"agent never passes it", Json{{"raw_stdout", "not a handshake\n"}}, false},
      {"agent exits at once", Json{{"no_handshake", true}, {"exit_after_handshake_ms", 0}}, false},
  };
  // Each row clears the agents and both record files before it starts. Otherwise a row could read
  // the previous row's agent events or connection document.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    endAgents();
    fs::remove(runtime() / "vorlune-service.record.json");
    fs::remove(runtime() / "vorlune-swarm-agent.record.jsonl");
    agentScript(row.agent);
    platform::Child& app = start();
    ASSERT_TRUE(waitFor([&] { return pageShown(); })) << "the window shows whatever the agent did";
    const Json document = connectionDocument();
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document["format"], "vorlune-swarm-connection");
    EXPECT_EQ(document["available"], row.available);
    if (row.available) {
      // A usable connection document has exactly twelve members, and its version is 2.
      EXPECT_EQ(document.size(), 12u);
      EXPECT_EQ(document["version"], 2);
      const auto listened = agentEvents("listen");
      ASSERT_FALSE(listened.empty());
      // The endpoint must name the last port the agent reported in a listen event. For example, a
      // listen at port 43123 requires ":43123" somewhere in the endpoint.
      EXPECT_NE(document["endpoint"].get<std::string>().find(":" + std::to_string(listened.back()["port"].get<int>())),
                std::string::npos);
      EXPECT_FALSE(document["session_token"].get<std::string>().empty());
    } else {
      // Every failure case, whether a bad handshake or an immediate exit, must give exactly these
      // three members, with version 1.
      EXPECT_EQ(document, (Json{{"available", false}, {"format", "vorlune-swarm-connection"}, {"version", 1}}));
    }
    ASSERT_TRUE(app.signal(SIGTERM));
    EXPECT_EQ(app.wait()->shellCode(), 0);
  }
}

// Telemetry (none here), the service's shutdown, then the agent's release; the agent sees its input
// end and is left running.
TEST_F(Application, QuitStopsTheServiceThenReleasesTheAgentAndLeavesItRunning) {
  agentScript(Json::object());
  platform::Child& app = start();
  ASSERT_TRUE(waitFor([&] { return pageShown(); }));
  ASSERT_EQ(connectionDocument()["available"], true);
  ASSERT_TRUE(app.signal(SIGTERM));
  EXPECT_EQ(app.wait()->shellCode(), 0);

  const Json shutdown = record()["requests"].back();
  EXPECT_EQ(shutdown["target"], "/api/v1/native/shutdown");
  // The agent may see its input close some time after the application has exited, so the wait
  // allows up to 60 s.
  ASSERT_TRUE(waitFor([&] { return !agentEvents("stdin_eof").empty(); }, 60s));
  const auto requests = agentEvents("request");
  ASSERT_FALSE(requests.empty());
  const Json& release = requests.back();
  EXPECT_EQ(release["path"], "/swarm/v2/products/release");
  // The monotonic timestamps fix the order: the shutdown request, then the release request, then
  // the agent's end of input.
  EXPECT_GT(release["monotonic_ns"].get<std::int64_t>(), shutdown["monotonic_ns"].get<std::int64_t>());
  EXPECT_GT(agentEvents("stdin_eof").front()["monotonic_ns"].get<std::int64_t>(),
            release["monotonic_ns"].get<std::int64_t>());
  // The pause gives a late SIGTERM or exit time to be recorded before the test checks that neither
  // happened.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agentEvents("sigterm").empty());
  EXPECT_TRUE(agentEvents("exit").empty());
  const pid_t agent = agentEvents("start").front()["pid"].get<pid_t>();
  // Signal 0 sends nothing. It only succeeds while the process exists and may be signalled.
  EXPECT_EQ(::kill(agent, 0), 0) << "the agent outlives the application";
}

TEST_F(Application, StartFailuresShowTheirText) {
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::string text;
  };
  const Row rows[] = {
      {"symbolic link as lock file",
       [&] {
         fs::permissions(state(), fs::perms(0700));
         fs::create_symlink(work_ / "elsewhere", state() / "desktop-instance.lock");
       },
       "Vorlune AI could not start its private service."},
      {"state directory is a link",
       [&] {
         fs::remove_all(state());
         fs::create_directory_symlink(work_, state());
       },
       ""},
      {"malformed restart option", [] {}, "Vorlune AI is already running."},
  };
  // Each row starts from a freshly created state directory, and its prepare step then breaks that
  // directory in one way.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(state());
    fs::create_directories(state());
    row.prepare();
    // The malformed restart row is picked out by its name. It is the only row started with extra
    // arguments, and it expects the already-running text.
    platform::Child& child = start(std::string(row.name) == "malformed restart option"
                                       ? std::vector<std::string>{"--restart-parent-pid", "1"}
                                       : std::vector<std::string>{});
    const std::string line = errorLine(child, "Vorlune AI could not start: ");
    // An empty expected text accepts any non-empty error line after the prefix.
    if (!row.text.empty()) {
      EXPECT_EQ(line, row.text);
    } else {
      EXPECT_FALSE(line.empty());
    }
    (void)child.signal(SIGTERM);
    EXPECT_EQ(child.wait()->shellCode(), 0);
    fs::remove_all(state());
  }
}

// No file may grow: the installation identifier cannot be kept, which is a start failure with its
// text, not a death by SIGXFSZ, and neither the identifier nor a partial copy of it is left.
TEST_F(Application, AStateFilePastTheFileSizeLimitIsAStartFailure) {
  // The limit is set before start(), so the child runs under it from the beginning.
  fileSizeLimitBlocks_ = 0;
  platform::Child& child = start();
  EXPECT_EQ(errorLine(child, "Vorlune AI could not start: "), "write: File too large");
  (void)child.signal(SIGTERM);
  EXPECT_EQ(child.wait()->shellCode(), 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state())) names.push_back(entry.path().filename().string());
  // The entries are sorted so the comparison does not depend on directory order. The expected list
  // has only three names, so any identifier file or partial copy would fail the check.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"desktop-instance.lock", "diagnostics", "telemetry-preference.json"}));
}

}  // namespace
}  // namespace vorlune::desktop
