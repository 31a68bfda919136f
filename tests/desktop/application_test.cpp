// VorluneLocal started from a copy of the signed bundle with the stand-in desktop service and swarm
// agent in its runtime folder, in a real window (needs a display: the suite runs under Xvfb and a private
// D-Bus session). The state directory lives under a private XDG_DATA_HOME.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/files/descriptor_io.h"
#include "platform/process/launcher.h"

namespace vorlune::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kLink =
    "vorlune://league/join?challenge_id=0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b&challenge=" + std::string(40, 'c') +
    "&period=D-20260105T000000Z";

class Application : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    std::string pattern = (fs::temp_directory_path() / "vorlune-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
    bundle_ = work_ / "Vorlune AI.app";
    fs::copy(SIGNED_TEST_BUNDLE, bundle_, fs::copy_options::recursive);
    fs::copy_file(SERVICE_STANDIN, runtime() / "vorlune-service");
    fs::copy_file(SWARM_STANDIN, runtime() / "vorlune-swarm-agent");
    // Unless a test says otherwise the agent never passes its handshake, which start-up tolerates.
    agentScript(Json{{"raw_stdout", "not a handshake\n"}});
    std::ofstream(bundle_ / "Contents/Resources/ui/index.html") << "<!doctype html>\n";
    fs::create_directories(state());
    fs::permissions(state(), fs::perms(0755));
    // No run reaches the maker's real hosts: telemetry is switched off as a user would, and the
    // service knows no League enrollment, so the heartbeat timer never sends one.
    const fs::path preference = state() / "telemetry-preference.json";
    std::ofstream(preference) << "{\n  \"enabled\": false,\n  \"schema\": 1\n}\n";
    fs::permissions(preference, fs::perms(0600));
    std::ofstream(runtime() / "vorlune-service.script")
        << Json{{"league_enrollment", {{"status", 200}, {"body", {{"enrolled", false}, {"active", false}}}}}}.dump();
  }
  void TearDown() override {
    for (auto& child : children_) (void)child->signal(SIGKILL);
    children_.clear();
    endAgents();
    if (!work_.empty()) fs::remove_all(work_);
  }
  fs::path runtime() const { return bundle_ / "Contents/Resources/runtime"; }
  fs::path state() const { return work_ / "data/app.vorlune.local"; }

  platform::Child& start(std::vector<std::string> arguments = {}) {
    platform::LaunchSpec spec;
    spec.program = (bundle_ / "Contents/MacOS/VorluneLocal").string();
    spec.arguments = std::move(arguments);
    spec.arguments.insert(spec.arguments.begin(), spec.program);
    spec.environment = platform::currentEnvironment({{"XDG_DATA_HOME", (work_ / "data").string()}});
    spec.streams = {platform::StreamSetup::null(), platform::StreamSetup::null(), platform::StreamSetup::pipe()};
    children_.push_back(std::move(platform::posixLauncher().launch(spec).value()));
    return *children_.back();
  }
  // The first line the program writes on standard error that starts with `prefix`.
  static std::string errorLine(platform::Child& child, const std::string& prefix) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.error().get(), buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t start = text.find(prefix); start != std::string::npos;) {
        const std::size_t end = text.find('\n', start);
        if (end != std::string::npos) return text.substr(start + prefix.size(), end - start - prefix.size());
        break;
      }
    }
    return "";
  }
  Json record() const {
    std::ifstream in(runtime() / "vorlune-service.record.json");
    return in ? Json::parse(in, nullptr, false) : Json();
  }
  // The application leaves its agent running on purpose; the test ends it.
  void endAgents() const {
    for (const Json& event : agentEvents("start")) ::kill(event["pid"].get<pid_t>(), SIGKILL);
  }
  void agentScript(const Json& launch) const {
    std::ofstream(runtime() / "vorlune-swarm-agent.script") << Json{{"launches", {launch}}}.dump();
  }
  std::vector<Json> agentEvents(const std::string& name) const {
    std::vector<Json> found;
    std::ifstream in(runtime() / "vorlune-swarm-agent.record.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json event = Json::parse(line, nullptr, false);
      if (event.is_object() && event["event"] == name) found.push_back(std::move(event));
    }
    return found;
  }
  // The connection document the service read on standard input after its token line.
  Json connectionDocument() const {
    const std::string input = record().value("stdin", "");
    const std::size_t first = input.find('\n');
    if (first == std::string::npos) return Json();
    return Json::parse(input.substr(first + 1), nullptr, false);
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) const {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  bool pageShown(std::size_t count = 1, const std::string& target = "/") const {
    Json r = record();
    if (!r.is_object() || !r.contains("page_requests")) return false;
    std::size_t seen = 0;
    for (const auto& request : r["page_requests"]) seen += request["target"] == target;
    return seen >= count;
  }

  fs::path work_;
  fs::path bundle_;
  std::vector<std::unique_ptr<platform::Child>> children_;
};

TEST_F(Application, StartsOnTheServicePageRefusesASecondInstanceAndQuitsInOrder) {
  platform::Child& first = start();
  ASSERT_TRUE(waitFor([&] { return pageShown(); })) << "the window's web view loads the service's page";
  struct stat status {};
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
      EXPECT_EQ(document.size(), 12u);
      EXPECT_EQ(document["version"], 2);
      const auto listened = agentEvents("listen");
      ASSERT_FALSE(listened.empty());
      EXPECT_NE(document["endpoint"].get<std::string>().find(":" + std::to_string(listened.back()["port"].get<int>())),
                std::string::npos);
      EXPECT_FALSE(document["session_token"].get<std::string>().empty());
    } else {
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
  ASSERT_TRUE(waitFor([&] { return !agentEvents("stdin_eof").empty(); }, 10s));
  const auto requests = agentEvents("request");
  ASSERT_FALSE(requests.empty());
  const Json& release = requests.back();
  EXPECT_EQ(release["path"], "/swarm/v2/products/release");
  EXPECT_GT(release["monotonic_ns"].get<std::int64_t>(), shutdown["monotonic_ns"].get<std::int64_t>());
  EXPECT_GT(agentEvents("stdin_eof").front()["monotonic_ns"].get<std::int64_t>(),
            release["monotonic_ns"].get<std::int64_t>());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agentEvents("sigterm").empty());
  EXPECT_TRUE(agentEvents("exit").empty());
  const pid_t agent = agentEvents("start").front()["pid"].get<pid_t>();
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
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(state());
    fs::create_directories(state());
    row.prepare();
    platform::Child& child = start(std::string(row.name) == "malformed restart option"
                                       ? std::vector<std::string>{"--restart-parent-pid", "1"}
                                       : std::vector<std::string>{});
    const std::string line = errorLine(child, "Vorlune AI could not start: ");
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

}  // namespace
}  // namespace vorlune::desktop
