// The real application with its telemetry and update client, against the maker's stand-in web site
// on the loopback port this build was made for, in a real window (needs a display: the suite runs
// under Xvfb and a private D-Bus session). The stand-in desktop service serves a page of the test's
// that calls the host API and reports what it got back.
//
// Bundles are made at test time from the built test bundle: the desktop service is a small script in
// the bundle that starts a stand-in kept outside it (so that what the stand-in records never touches
// the sealed bundle), the version is set, and the bundle is signed again with the generated team key.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "common/sha256.h"
#include "platform/process/launcher.h"
#include "tests/desktop/other_instances.h"
#include "tests/desktop-update/update_fixtures.h"
#include "tests/maker-services/maker_stand_in.h"

namespace vorlune::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Reports every answer of the host API to the stand-in service as {"what", "value"}.
constexpr const char* kReport =
    "const report = (what, value) => fetch('/test/report', {method: 'POST', body: JSON.stringify({what, value})});\n"
    "const settle = (what, promise) => promise.then(v => report(what, v), e => report(what + '-failed', String(e)));\n";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, mode, fs::perm_options::replace);
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 180s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string infoString(const fs::path& bundle, const std::string& key) {
  const std::string plist = readFile(bundle / "Contents/Info.plist");
  std::smatch found;
  if (!std::regex_search(plist, found, std::regex("<key>" + key + "</key><string>([^<]*)</string>"))) return "";
  return found[1];
}

// Replaces the string value of `key` in the property list's text.
void setInfoString(std::string& plist, const std::string& key, const std::string& value) {
  const std::string head = "<key>" + key + "</key><string>";
  const std::size_t at = plist.find(head);
  ASSERT_NE(at, std::string::npos) << key;
  const std::size_t start = at + head.size();
  plist.replace(start, plist.find('<', start) - start, value);
}

// The processes whose program lies below `folder`.
std::vector<pid_t> processesBelow(const fs::path& folder) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path executable = fs::read_symlink(entry.path() / "exe", error);
    if (!error && executable.string().starts_with(folder.string() + "/")) found.push_back(std::stoi(name));
  }
  return found;
}

// Whether the process shows a window on the test's display (xdotool, as in the quit test below).
bool showsWindow(pid_t pid) {
  const std::string command = "xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null";
  FILE* found = ::popen(command.c_str(), "r");
  if (found == nullptr) return false;
  bool any = false;
  char line[64];
  while (std::fgets(line, sizeof line, found) != nullptr) any = true;
  ::pclose(found);
  return any;
}

// The instances of this user that are not the test's own (another suite's, on a shared machine),
// watched from construction to destruction on a thread of its own. The application refuses to
// start beside any of them, and so does the version that the updater relaunches; the test cannot
// choose that moment, so it needs to know what ran around it.
class OtherInstancesWatch {
 public:
  explicit OtherInstancesWatch(fs::path ours) : ours_(std::move(ours)), thread_([this] { watch(); }) {}
  ~OtherInstancesWatch() {
    stopping_ = true;
    thread_.join();
  }
  OtherInstancesWatch(const OtherInstancesWatch&) = delete;
  OtherInstancesWatch& operator=(const OtherInstancesWatch&) = delete;

  // "pid executable" of each one seen.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return {seen_.begin(), seen_.end()};
  }

 private:
  void watch() {
    while (!stopping_) {
      for (const auto& instance : otherDesktopInstanceList(ours_)) {
        std::lock_guard lock(mutex_);
        seen_.insert(std::to_string(instance.pid) + " " + instance.executable.string());
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  const fs::path ours_;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::set<std::string> seen_;
  std::thread thread_;  // last: it starts once the rest exists
};

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += (all.empty() ? "" : ", ") + text;
  return all.empty() ? "none" : all;
}

class UpdateChain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "no display: run the window tests through scripts/with-display, as in "
                      "scripts/with-display ctest --test-dir build -R '^UpdateChain\\.'";
    fs::create_directories(TEST_WORK_DIR);
    std::string pattern = std::string(TEST_WORK_DIR) + "/chain-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
    prepareWork();
    maker_.reply("/api/telemetry", 202, "");
  }
  void TearDown() override {
    if (work_.empty()) return;
    if (HasFailure()) {  // what the programs said, and which of them still run, for the failure's reader
      for (const auto& entry : fs::recursive_directory_iterator(work_)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".stderr") || name == "vorlune-service.record.json" || name == "update-status.json") {
          std::fprintf(stderr, "--- %s\n%s\n", entry.path().c_str(), readFile(entry.path()).substr(0, 4000).c_str());
        }
      }
      for (pid_t pid : processesBelow(work_)) {
        std::error_code error;
        std::fprintf(stderr, "--- still running: %d %s\n", pid,
                     fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).c_str());
      }
    }
    endPrograms();
    fs::remove_all(work_);
  }

  // The folders the programs expect in the work folder.
  void prepareWork() const {
    // The updater makes its mount folders in $HOME/.cache/vorlune/tmp (a test build's choice).
    fs::create_directories(home() / ".cache/vorlune/tmp");
    fs::permissions(home() / ".cache/vorlune/tmp", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(applications());
  }
  // Ends every program of the test's (applications, services, an updater, a relaunched application).
  void endPrograms() {
    for (pid_t pid : processesBelow(work_)) ::kill(pid, SIGKILL);
    for (auto& child : children_) (void)child->wait();
  }
  // As SetUp left it: no program of the test's running, nothing in the work folder but the folders.
  void freshWork() {
    endPrograms();
    children_.clear();
    ASSERT_TRUE(waitFor([&] { return processesBelow(work_).empty(); }, 60s)) << "the test's programs did not end";
    for (const auto& entry : fs::directory_iterator(work_)) fs::remove_all(entry.path());
    prepareWork();
  }

  fs::path home() const { return work_ / "home"; }
  fs::path state() const { return work_ / "data/app.vorlune.local"; }
  fs::path applications() const { return work_ / "Applications"; }
  fs::path installed() const { return applications() / "Vorlune AI.app"; }

  // A signed bundle of the test application at `bundle` with this version and build, whose desktop
  // service is a stand-in kept in `service` with the given page script.
  void makeBundle(const fs::path& bundle, const std::string& version, const std::string& build, const fs::path& service,
                  const std::string& pageScript) const {
    fs::create_directories(bundle.parent_path());
    fs::copy(CHAIN_BUNDLE, bundle, fs::copy_options::recursive);
    fs::create_directories(service);
    fs::copy_file(SERVICE_STANDIN, service / "vorlune-service");
    Json script = Json::object();
    if (!pageScript.empty()) {
      writeFile(service / "page.html", "<!doctype html><html><body><script>\n" + std::string(kReport) + pageScript +
                                           "</script></body></html>\n");
      script["pages"] = {{"/", (service / "page.html").string()}};
    }
    writeFile(service / "vorlune-service.script", script.dump());
    writeFile(bundle / "Contents/Resources/runtime/vorlune-service",
              "#!/bin/sh\nexec '" + (service / "vorlune-service").string() + "' \"$@\"\n", fs::perms(0755));
    writeFile(bundle / "Contents/Resources/ui/index.html", "<!doctype html>\n");
    std::string plist = readFile(bundle / "Contents/Info.plist");
    setInfoString(plist, "CFBundleShortVersionString", version);
    setInfoString(plist, "CFBundleVersion", build);
    writeFile(bundle / "Contents/Info.plist", plist);
    // Nested code is signed too (the shell never reads past "exec"), then the bundle itself.
    sign("app.vorlune.local.service", "'" + (bundle / "Contents/Resources/runtime/vorlune-service").string() + "'");
    sign("app.vorlune.local", "--bundle '" + bundle.string() + "' --main Contents/MacOS/VorluneLocal");
  }
  static void sign(const std::string& identifier, const std::string& what) {
    const std::string command = std::string(CODESIGN_TOOL) + " sign --key '" + TEST_KEYS_DIR +
                                "/team.key' --identifier " + identifier + " --team " + TEST_TEAM + " " + what;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  void awaitNoOtherInstance() const {
    EXPECT_TRUE(waitFor([&] { return otherDesktopInstances(work_) == 0; }, 300s)) << "another instance kept running";
  }

  platform::Child& start(const fs::path& bundle, const std::vector<std::string>& arguments = {}) {
    awaitNoOtherInstance();
    platform::LaunchSpec spec;
    spec.program = (bundle / "Contents/MacOS/VorluneLocal").string();
    spec.arguments = {spec.program};
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    spec.environment =
        platform::currentEnvironment({{"HOME", home().string()}, {"XDG_DATA_HOME", (work_ / "data").string()}});
    const fs::path log = work_ / ("app-" + std::to_string(children_.size()) + ".stderr");
    spec.streams = {platform::StreamSetup::null(), platform::StreamSetup::null(),
                    platform::StreamSetup::file(log.string())};
    children_.push_back(std::move(platform::posixLauncher().launch(spec).value()));
    return *children_.back();
  }

  static Json record(const fs::path& service) {
    const std::string text = readFile(service / "vorlune-service.record.json");
    return text.empty() ? Json() : Json::parse(text, nullptr, false);
  }
  // The page's report of `what`, once it arrived.
  static std::optional<Json> report(const fs::path& service, const std::string& what) {
    const Json r = record(service);
    if (!r.is_object() || !r.contains("reports")) return std::nullopt;
    for (const Json& entry : r["reports"]) {
      if (entry.is_object() && entry.value("what", "") == what) return entry["value"];
    }
    return std::nullopt;
  }
  static Json awaitReport(const fs::path& service, const std::string& what) {
    std::optional<Json> value;
    EXPECT_TRUE(waitFor([&] { return (value = report(service, what)).has_value(); })) << what << " was not reported";
    return value.value_or(Json());
  }
  // The telemetry requests the web site received (after the first `from`), their bodies parsed.
  std::vector<Json> events(const std::string& method = "POST", std::size_t from = 0) const {
    std::vector<Json> found;
    const auto requests = maker_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const auto& request = requests[i];
      if (request.target == "/api/telemetry" && request.method == method) {
        found.push_back(Json::parse(request.body, nullptr, false));
      }
    }
    return found;
  }
  bool sawEvent(const std::string& type, const std::string& outcome = "", std::size_t from = 0) const {
    for (const Json& event : events("POST", from)) {
      if (event.value("event_type", "") == type && (outcome.empty() || event.value("outcome", "") == outcome)) {
        return true;
      }
    }
    return false;
  }

  // How the relaunch by the updater ended.
  struct Relaunch {
    enum class Outcome {
      started,  // the new version's service started and its page was requested
      alert,    // the relaunched application showed its start-failure alert before starting its service
      none,     // neither within the limit
    };
    Outcome outcome = Outcome::none;
    pid_t pid = 0;                        // the relaunched application, once one was seen
    std::vector<std::string> othersSeen;  // other instances of this user seen as it ran
  };

  // The whole chain from "install-update" in the running 1.0.0 up to the start of what the updater
  // relaunched. Other suites' instances are watched from the moment the old version runs.
  void installFromThePage(const fs::path& oldService, const fs::path& newService, const fs::path& newBundle,
                          std::size_t from, Relaunch& relaunch) {
    makeBundle(installed(), "1.0.0", "1", oldService, "settle('install', window.vorluneHost.installUpdate());\n");
    makeBundle(newBundle, "1.1.0", "2", newService, "");
    const fs::path image = work_ / "new.dmg";
    const std::string pack =
        std::string(PACK_DMG_TOOL) + " --output '" + image.string() + "' '" + newBundle.string() + "'";
    ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
    const std::string bytes = readFile(image);

    auto manifest = testing::signedManifest("https://127.0.0.1:" + std::to_string(CHAIN_PORT) + "/api/downloads/macos",
                                            sha256_hex(bytes), static_cast<std::int64_t>(bytes.size()), 2);
    manifest.version = "1.1.0";
    testing::sign(manifest);
    maker_.reply("/updates/macos-arm64.json", 200, testing::toJson(manifest).dump());
    maker_.reply("/api/downloads/macos", 200, bytes);

    platform::Child& app = start(installed());
    OtherInstancesWatch others(work_);
    EXPECT_EQ(awaitReport(oldService, "install"), (Json{{"status", "installing"}, {"version", "1.1.0"}}));
    ASSERT_TRUE(
        waitFor([&] { return sawEvent("update", "started", from) && sawEvent("update", "completed", from); }, 120s));
    EXPECT_EQ(app.wait()->shellCode(), 0) << "the application quits for the updater";

    // The updater waits for it, installs and relaunches the new version, which starts its service
    // and shows its page. Its window comes only once its service has started (and written its
    // record first): a window of the relaunched application before that is its start-failure alert.
    const fs::path relaunched = installed() / "Contents/MacOS/VorluneLocal";
    auto lastLook = std::chrono::steady_clock::time_point();
    (void)waitFor(
        [&] {
          if (record(newService).contains("page_requests")) {
            relaunch.outcome = Relaunch::Outcome::started;
            return true;
          }
          for (pid_t pid : processesBelow(installed())) {
            std::error_code error;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == relaunched) relaunch.pid = pid;
          }
          const auto serviceStarted = [&] { return fs::exists(newService / "vorlune-service.record.json"); };
          if (relaunch.pid == 0 || serviceStarted() || std::chrono::steady_clock::now() - lastLook < 1s) return false;
          lastLook = std::chrono::steady_clock::now();
          if (showsWindow(relaunch.pid) && !serviceStarted()) relaunch.outcome = Relaunch::Outcome::alert;
          return relaunch.outcome == Relaunch::Outcome::alert;
        },
        300s);
    relaunch.othersSeen = others.seen();
  }

  testing::MakerStandIn maker_{MAKER_TEST_CA, CHAIN_PORT};
  fs::path work_;
  std::vector<std::unique_ptr<platform::Child>> children_;
};

// The page's four telemetry requests reach the run's telemetry, the runtime object shows the switch
// as the window found it, and the switch's effects reach the web site.
TEST_F(UpdateChain, ThePagesTelemetryRequestsAreAnsweredByTheRunsTelemetry) {
  struct Row {
    const char* name;
    std::optional<std::string> preferenceFile;
    bool enabled;
  };
  const Row rows[] = {
      {"no preference: on", std::nullopt, true},
      {"switched off in the preference file", R"({"enabled": false, "schema": 1})", false},
  };
  const fs::path service = work_ / "service";
  makeBundle(installed(), "1.0.0", "1", service,
             "settle('runtime', Promise.resolve(window.__VORLUNE_RUNTIME__.telemetryEnabled));\n"
             "window.vorluneHost.telemetryPreference().then(p => {\n"
             "  report('preference', p);\n"
             "  settle('switched', window.vorluneHost.setTelemetryEnabled(!p.enabled));\n"
             "});\n"
             "settle('feature', window.vorluneHost.recordFeature('no_such_feature', 'completed', 0));\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(work_ / "data");
    fs::remove(service / "vorlune-service.record.json");
    const std::size_t before = maker_.requests().size();
    if (row.preferenceFile) writeFile(state() / "telemetry-preference.json", *row.preferenceFile, fs::perms(0600));
    platform::Child& app = start(installed());

    EXPECT_EQ(awaitReport(service, "runtime"), row.enabled);
    const Json preference = awaitReport(service, "preference");
    EXPECT_EQ(preference["enabled"], row.enabled);
    EXPECT_EQ(preference["deletion_requested"], false);
    const Json switched = awaitReport(service, "switched");
    EXPECT_EQ(switched["enabled"], !row.enabled);
    EXPECT_EQ(switched["deletion_requested"], row.enabled) << "switching off asks for the history's deletion";
    EXPECT_EQ(awaitReport(service, "feature-failed"), "Error: The anonymous product event was rejected.");
    EXPECT_EQ(Json::parse(readFile(state() / "telemetry-preference.json"))["enabled"], !row.enabled);

    const std::string analytics = readFile(state() / "telemetry-id").substr(0, 36);
    if (row.enabled) {
      ASSERT_TRUE(waitFor([&] { return !events("DELETE", before).empty(); }, 120s));
      EXPECT_EQ(events("DELETE", before).back(), (Json{{"analytics_id", analytics}, {"schema", 1}}));
      EXPECT_TRUE(sawEvent("app_open", "", before)) << "the run opened with telemetry on";
    } else {
      // Switched on by the page: the run's first event.
      ASSERT_TRUE(waitFor([&] { return sawEvent("app_open", "", before); }, 120s));
      EXPECT_TRUE(events("DELETE", before).empty());
    }
    const auto requests = maker_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      const auto& request = requests[i];
      EXPECT_EQ(request.target, "/api/telemetry");
      EXPECT_EQ(request.headers.at("origin"), "https://127.0.0.1:" + std::to_string(CHAIN_PORT));
    }
    ASSERT_TRUE(app.signal(SIGTERM));
    EXPECT_EQ(app.wait()->shellCode(), 0);
  }
}

// "install-update" in the running application, to the new version running in its place: the
// application stages the image and the updater, starts it and quits; the updater installs the new
// bundle, writes the status file and relaunches; the new version reports the status and deletes it.
// On a shared machine another suite's instance of this user may run just as the updater relaunches:
// the new version then refuses to run beside it (its alert says "already running"; its standard
// error goes nowhere), as the application must. That alone is run again, and skipped if it lasts;
// any other way the new version fails to start fails the test, saying what was seen.
TEST_F(UpdateChain, InstallUpdateFromThePageEndsWithTheNewVersionRunning) {
  const fs::path oldService = work_ / "old-service";
  const fs::path newService = work_ / "new-service";
  const fs::path newBundle = work_ / "new/Vorlune AI.app";
  std::size_t from = 0;  // the web site's first request of the run that counts
  for (const auto until = std::chrono::steady_clock::now() + 300s;;) {
    from = maker_.requests().size();
    Relaunch relaunch;
    installFromThePage(oldService, newService, newBundle, from, relaunch);
    if (HasFatalFailure()) return;
    if (relaunch.outcome == Relaunch::Outcome::started) break;
    const std::string relaunched =
        relaunch.pid == 0 ? std::string("no relaunched application was seen")
                          : "the relaunched application (pid " + std::to_string(relaunch.pid) + ", " +
                                (fs::exists("/proc/" + std::to_string(relaunch.pid)) ? "still running" : "ended") + ")";
    ASSERT_EQ(relaunch.outcome, Relaunch::Outcome::alert)
        << "the new version did not start within 300 s: " << relaunched
        << "; other instances of this user seen: " << joined(relaunch.othersSeen);
    ASSERT_FALSE(relaunch.othersSeen.empty())
        << relaunched << " showed its start-failure alert before starting its service, and no other instance of "
        << "this user ran";
    // Another suite's instance ran as the updater relaunched the application, which then refused
    // to run beside it ("already running"), as it must: the chain runs again from the start.
    std::fprintf(stderr, "%s showed its start-failure alert beside another instance of this user (%s)\n",
                 relaunched.c_str(), joined(relaunch.othersSeen).c_str());
    ASSERT_NO_FATAL_FAILURE(freshWork());
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - std::chrono::steady_clock::now());
    if (left <= 0s || !waitFor([&] { return otherDesktopInstances(work_) == 0; }, left)) {
      GTEST_SKIP() << "another instance of this user kept running as the updater relaunched the application: "
                   << joined(relaunch.othersSeen);
    }
  }
  EXPECT_EQ(infoString(installed(), "CFBundleShortVersionString"), "1.1.0");
  EXPECT_EQ(infoString(installed(), "CFBundleVersion"), "2");
  EXPECT_EQ(readFile(installed() / "Contents/MacOS/VorluneLocal"), readFile(newBundle / "Contents/MacOS/VorluneLocal"));

  // The new version reports the installation with its own version and build, then deletes the file.
  Json reported;
  ASSERT_TRUE(waitFor(
      [&] {
        for (const Json& event : events("POST", from)) {
          if (event.value("event_type", "") == "update" && event.value("feature", "") == "update_install" &&
              event.value("outcome", "") == "installed") {
            reported = event;
          }
        }
        return reported.is_object();
      },
      120s));
  EXPECT_EQ(reported["version"], "1.1.0");
  EXPECT_EQ(reported["build"], 2);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(state() / "updates/update-status.json"); }, 60s));

  // Nothing of the installation is left beside the target or in the updates folder but the staged updater.
  for (const auto& entry : fs::directory_iterator(applications())) {
    EXPECT_EQ(entry.path().filename(), "Vorlune AI.app");
  }
  EXPECT_FALSE(fs::exists(state() / "updates/Vorlune-AI-1.1.0-arm64.dmg"));
  EXPECT_TRUE(fs::is_empty(home() / ".cache/vorlune/tmp")) << "the mount folder is removed";

  // The relaunched application quits like any other.
  const auto running = processesBelow(installed());
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(::kill(running[0], SIGTERM), 0);
  EXPECT_TRUE(waitFor([&] { return processesBelow(installed()).empty(); }, 120s));
}

// Quit while stand-ins hold every kind of request open: a League heartbeat and a League entry at
// the desktop service, a telemetry event and an update check at the web site. The application
// exits 0 once its shutdown is done, and it closes every held connection itself.
TEST_F(UpdateChain, QuitWithRequestsInFlightClosesThemAndExitsCleanly) {
  const std::string link =
      "vorlune://league/join?challenge_id=0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b&challenge=" + std::string(40, 'c') +
      "&period=D-20260105T000000Z";
  const std::vector<std::string> heldAtService = {"/api/v1/native/league-enrollment", "/api/v1/league/metrics"};
  const std::vector<std::string> heldAtWebSite = {"/api/telemetry", "/updates/macos-arm64.json"};
  for (const std::string& path : heldAtWebSite) maker_.hold(path);
  struct Row {
    const char* name;
    bool signal;  // else the window's quit shortcut, the action the menus' "Quit Vorlune AI" runs
  };
  const Row rows[] = {{"SIGTERM", true}, {"quit shortcut", false}};
  const fs::path service = work_ / "service";
  makeBundle(installed(), "1.0.0", "1", service,
             "window.vorluneHost.pendingLeagueJoin().then(join => {\n"
             "  window.vorluneHost.submitLeague(join, []);\n"
             "  window.vorluneHost.leagueHeartbeat();\n"
             "  window.vorluneHost.checkForUpdates();\n"
             "  report('asked', join);\n"
             "});\n");
  Json script = Json::parse(readFile(service / "vorlune-service.script"));
  script["hold"] = heldAtService;
  // The held requests end asynchronously as quit begins; the service stays a moment after its
  // shutdown request to see them closed.
  script["exit_delay_ms"] = 3000;
  writeFile(service / "vorlune-service.script", script.dump());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(work_ / "data");
    fs::remove(service / "vorlune-service.record.json");
    const std::size_t requestsBefore = maker_.requests().size();
    const int closedBefore = maker_.closedHolds();
    platform::Child& app = start(installed(), {link});
    EXPECT_TRUE(awaitReport(service, "asked").is_object());
    const auto held = [&](const Json& holds, bool closed) {
      std::set<std::string> targets;
      for (const Json& hold : holds) {
        if (hold["closed"] == closed) targets.insert(hold["target"].get<std::string>());
      }
      return targets;
    };
    const std::set<std::string> serviceTargets(heldAtService.begin(), heldAtService.end());
    ASSERT_TRUE(waitFor([&] { return held(record(service).value("holds", Json::array()), false) == serviceTargets; }))
        << record(service).dump();
    const auto webSiteHeld = [&] {
      std::set<std::string> targets;
      const auto requests = maker_.requests();
      for (std::size_t i = requestsBefore; i < requests.size(); ++i) targets.insert(requests[i].target);
      return targets;
    };
    ASSERT_TRUE(
        waitFor([&] { return webSiteHeld() == std::set<std::string>(heldAtWebSite.begin(), heldAtWebSite.end()); }));

    if (row.signal) {
      ASSERT_TRUE(app.signal(SIGTERM));
    } else {
      const std::string command =
          "timeout 60 xdotool search --sync --name '^Vorlune AI$' windowfocus --sync key --clearmodifiers ctrl+q";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    const auto status = app.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->shellCode(), 0);
    const Json after = record(service);
    EXPECT_EQ(after["exited"], true);
    EXPECT_EQ(held(after.value("holds", Json::array()), true), serviceTargets) << after.dump();
    EXPECT_TRUE(
        waitFor([&] { return maker_.closedHolds() - closedBefore == static_cast<int>(webSiteHeld().size()); }, 10s))
        << "closed " << maker_.closedHolds() - closedBefore;
    const std::string errors = readFile(work_ / ("app-" + std::to_string(children_.size() - 1) + ".stderr"));
    EXPECT_EQ(errors.find("ERROR: AddressSanitizer"), std::string::npos) << errors.substr(0, 4000);
    EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors.substr(0, 4000);
    EXPECT_EQ(errors.find("ERROR: LeakSanitizer"), std::string::npos) << errors.substr(0, 4000);
  }
}

}  // namespace
}  // namespace vorlune::desktop
