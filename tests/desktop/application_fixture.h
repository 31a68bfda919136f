#pragma once
// VorluneLocal started from a copy of the signed bundle with the stand-in desktop service and swarm
// agent in its runtime folder, in a real window (needs a display: the suite runs under Xvfb and a
// private D-Bus session). The state directory lives under a private XDG_DATA_HOME.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/process/launcher.h"
#include "tests/desktop/other_instances.h"
#include "tests/support/file_size_limit.h"

namespace vorlune::desktop {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class Application : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "no display: run the window tests through scripts/with-display, as in "
                      "scripts/with-display ctest --test-dir build -R '^(Application|HostApi)\\.'";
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
    // service knows no League enrollment (serviceScript), so League heartbeats stop at that check.
    const fs::path preference = state() / "telemetry-preference.json";
    std::ofstream(preference) << "{\n  \"enabled\": false,\n  \"schema\": 1\n}\n";
    fs::permissions(preference, fs::perms(0600));
    serviceScript(Json::object());
  }
  void TearDown() override {
    for (auto& child : children_) (void)child->signal(SIGKILL);
    children_.clear();
    endAgents();
    if (!work_.empty()) fs::remove_all(work_);
  }
  fs::path runtime() const { return bundle_ / "Contents/Resources/runtime"; }
  fs::path state() const { return work_ / "data/app.vorlune.local"; }

  void awaitNoOtherInstance() const {
    EXPECT_TRUE(waitFor([&] { return otherDesktopInstances(bundle_) == 0; }, 300s)) << "another instance kept running";
  }

  platform::Child& start(std::vector<std::string> arguments = {}) {
    awaitNoOtherInstance();
    platform::LaunchSpec spec;
    spec.program = (bundle_ / "Contents/MacOS/VorluneLocal").string();
    if (fileSizeLimitBlocks_) {
      arguments = vorlune::testing::under_file_size_limit(*fileSizeLimitBlocks_, "", spec.program, arguments);
      spec.program = "/bin/sh";
    }
    spec.arguments = std::move(arguments);
    spec.arguments.insert(spec.arguments.begin(), spec.program);
    auto changes = environment_;
    changes.emplace_back("XDG_DATA_HOME", (work_ / "data").string());
    spec.environment = platform::currentEnvironment(changes);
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
  // The stand-in service's script; the League enrollment answer is "not enrolled" unless it says otherwise.
  void serviceScript(Json script) const {
    if (!script.contains("league_enrollment")) {
      script["league_enrollment"] = {{"status", 200}, {"body", {{"enrolled", false}, {"active", false}}}};
    }
    std::ofstream(runtime() / "vorlune-service.script") << script.dump();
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
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 180s) const {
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
  // Started through /bin/sh under this file-size limit (ulimit -f) when set.
  std::optional<int> fileSizeLimitBlocks_;
  // Further variables for the programs the test starts.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_;
  std::vector<std::unique_ptr<platform::Child>> children_;
};

}  // namespace vorlune::desktop
