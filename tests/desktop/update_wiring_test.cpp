// The application's telemetry and update ports as the running application wires them (the bridge
// dispatcher, the telemetry's and the update client's bridge ports, the update events through the
// run's telemetry), over real HTTPS to the maker's stand-in web site with its test authority.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/sha256.h"
#include "desktop/app/telemetry_port.h"
#include "desktop/app/update_port.h"
#include "desktop/bridge/dispatcher.h"
#include "desktop/state.h"
#include "platform/folders/folders.h"
#include "platform/queue/thread_queue.h"
#include "tests/desktop-update/update_fixtures.h"
#include "tests/maker-services/maker_stand_in.h"

namespace vorlune::desktop {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Each request id is this prefix plus ten zeros and a two-digit counter, so the first id ends in
// 000000000010 and, while counter_ stays below 90, every id is 36 characters long.
constexpr const char* kIdPrefix = "0f8fad5b-d9cb-469f-a165-";

// The temporary stream is closed at the end of its statement, so the bytes are on disk before the
// mode is replaced by exactly `mode`, whatever the umask gave; the updater is written with 0755 so
// it can be executed.
void writeFile(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, mode, fs::perm_options::replace);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls every 10 ms until the limit, then checks once more, so a condition that turned true during
// the last sleep still counts.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The web view: the resolver calls the dispatcher evaluates, from the main queue's thread.
class RecordingPage final : public bridge::BridgePage {
 public:
  // Runs on the main queue's thread while the test thread reads in answer, hence the lock on both
  // sides.
  void evaluate(const std::string& script) override {
    std::lock_guard lock(mutex_);
    evaluated_.push_back(script);
  }
  void replaceUserScript(const std::string&) override {}
  // The answer to `id` as [id, success, payload], once it arrived.
  std::optional<Json> answer(const std::string& id) const {
    constexpr std::string_view kHead = "window.__vorluneNativeResolve(";
    std::lock_guard lock(mutex_);
    for (const std::string& call : evaluated_) {
      if (!call.starts_with(kHead)) continue;
      // Drops the resolver head and the call's last two characters, then wraps the rest in
      // brackets, so the call's arguments parse as one JSON array whose first element is the id.
      Json arguments = Json::parse("[" + call.substr(kHead.size(), call.size() - kHead.size() - 2) + "]");
      if (arguments[0] == id) return arguments;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> evaluated_;
};

// A run of the application from the window's creation on: an installed bundle at version 1.3.0
// (build 41) with an updater in its resources, the state directory under a private data home, the
// run's telemetry and the ports the application hands to the dispatcher.
class Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorlune-wiring-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp fills in the XXXXXX in place, so pattern now names the created directory; the data
    // home set next is why the updates folder and the telemetry-id file are found under
    // root_/data.
    root_ = pattern;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // The version 1.3.0 and build 41 written here are what the check answer and the telemetry
    // events report as current.
    writeFile(bundlePath() / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>app.vorlune.local</string>"
              "<key>CFBundleExecutable</key><string>VorluneLocal</string>"
              "<key>CFBundleShortVersionString</key><string>1.3.0</string>"
              "<key>CFBundleVersion</key><string>41</string></dict></plist>\n");
    writeFile(bundlePath() / "Contents/Resources/VorluneUpdater", readFile(FAKE_UPDATER), fs::perms(0755));
    writeFile(bundlePath() / "Contents/Resources/VorluneUpdaterLocalization.bundle/en.lproj/Localizable.strings",
              "\"a\" = \"b\";\n");
    bundle_ = platform::Bundle::open(bundlePath());
    ASSERT_TRUE(bundle_);
    services_ = MakerServices{"127.0.0.1:1", maker_.host(), fs::path(MAKER_TEST_CA) / "ca.pem"};
    // Requests to the telemetry endpoint are answered 202 with an empty body.
    maker_.reply("/api/telemetry", 202, "");

    auto state = platform::UserFolders::ofCurrentUser();
    ASSERT_TRUE(state);
    auto folder = stateDirectory(*state);
    ASSERT_TRUE(folder);
    // The factory takes a function that builds the environment and returns a function of the state
    // folder; the result is checked before it is moved out.
    auto made = app::telemetryFactory([this] {
      return telemetry::Environment{telemetryHttp_,
                                    main_,
                                    telemetryNetwork_,
                                    platform::BootClock::instance(),
                                    [] { return std::int64_t{1'780'000'000}; },
                                    [] { return false; },
                                    telemetry::Endpoint::of(services_),
                                    telemetry::AppVersion::of(bundle_)};
    })(folder->path());
    ASSERT_TRUE(made);
    telemetry_ = std::move(*made);

    // A dynamic_cast to a reference throws std::bad_cast if the telemetry is not a TelemetryPort,
    // which ends SetUp with an error.
    auto& port = dynamic_cast<app::TelemetryPort&>(*telemetry_);
    // The quit callback only counts, so a launch in the install test leaves the test process
    // running and quits_ shows how often the application would have quit.
    app::UpdateWiring wiring{services_, testing::testUpdateKey(), &*bundle_, true, root_ / "tmp",
                             &main_,    [this] { ++quits_; }};
    updates_.emplace(wiring, port.object());
    // Only the telemetry and update ports are wired; the others are null, and port.enabled() gives
    // the runtime object the switch's state at creation.
    dispatcher_ = bridge::Dispatcher::create(
        {bridge::RuntimeObject{"http://127.0.0.1:5000", std::string(64, '7'), "1.3.0", 41, "installed", port.enabled()},
         [] { return platform::Directory::open("/nonexistent"); },
         &main_,
         &page_,
         {.telemetry = port.bridgePort(),
          .updates = updates_->bridgePort(),
          .league = nullptr,
          .application = nullptr,
          .native = nullptr}});
  }
  void TearDown() override {
    // The dispatcher goes first; the remaining members are then destroyed in reverse order of
    // declaration, so maker_, declared first, outlives every client that talks to it, and page_
    // and main_ outlive the dispatcher that holds pointers to them.
    dispatcher_.reset();
    ::unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    // The error_code overload reports failure instead of throwing, so a leftover file cannot make
    // TearDown fail.
    fs::remove_all(root_, ignored);
  }

  fs::path bundlePath() const { return root_ / "Installed/Vorlune AI.app"; }
  // The folder under the data home has the same name as the bundle identifier written in SetUp.
  fs::path updates() const { return root_ / "data/app.vorlune.local/updates"; }

  // Posts a host request and waits for its answer.
  Json request(const std::string& type, Json payload = Json::object()) {
    // type and id are written into the caller's payload; on a timeout the failure is recorded and
    // a null Json is returned.
    payload["type"] = type;
    const std::string id = kIdPrefix + std::string("0000000000") + std::to_string(10 + counter_++);
    payload["id"] = id;
    dispatcher_->receive(payload.dump());
    std::optional<Json> answer;
    EXPECT_TRUE(waitFor([&] { return (answer = page_.answer(id)).has_value(); })) << type << " was not answered";
    return answer ? *answer : Json();
  }
  // What the web site received at the telemetry endpoint, once `count` requests arrived.
  std::vector<testing::MakerRequest> telemetryRequests(std::size_t count) {
    std::vector<testing::MakerRequest> found;
    // waitFor's result is ignored: after the limit the caller gets whatever arrived, possibly
    // fewer than count, so callers check the size themselves.
    waitFor([&] {
      found.clear();
      for (auto& request : maker_.requests()) {
        if (request.target == "/api/telemetry") found.push_back(request);
      }
      return found.size() >= count;
    });
    return found;
  }
  static std::vector<std::string> updateEvents(const std::vector<testing::MakerRequest>& requests) {
    std::vector<std::string> events;
    for (const auto& request : requests) {
      // Parsing without exceptions gives a discarded value for a body that is not JSON, and the
      // is_object test skips it.
      const Json body = Json::parse(request.body, nullptr, false);
      if (body.is_object() && body.value("event_type", "") == "update") {
        // Each update event becomes "feature outcome", for example "update_check started".
        events.push_back(body["feature"].get<std::string>() + " " + body["outcome"].get<std::string>());
      }
    }
    return events;
  }
  void serveUpdate(const std::string& image, int imageStatus = 200) {
    // The signed manifest names the download URL and the image's SHA-256 and length, so each
    // distinct image gets its own manifest.
    const auto manifest = testing::signedManifest(services_.webSiteUrl("/api/downloads/macos"), sha256_hex(image),
                                                  static_cast<std::int64_t>(image.size()));
    maker_.reply("/updates/macos-arm64.json", 200, testing::toJson(manifest).dump());
    // The image body is sent whatever the status, so a refused download differs from a good one by
    // status alone.
    maker_.reply("/api/downloads/macos", imageStatus, image);
  }

  testing::MakerStandIn maker_{MAKER_TEST_CA};
  fs::path root_;
  std::optional<platform::Bundle> bundle_;
  MakerServices services_;
  platform::CurlHttpClient telemetryHttp_{{fs::path(MAKER_TEST_CA) / "ca.pem"}};
  platform::ThreadQueue telemetryNetwork_{"wiring-telemetry"};
  platform::ThreadQueue main_{"wiring-main"};
  RecordingPage page_;
  std::unique_ptr<app::Telemetry> telemetry_;
  std::optional<app::UpdateHome> updates_;
  std::shared_ptr<bridge::Dispatcher> dispatcher_;
  std::atomic<int> quits_ = 0;
  int counter_ = 0;
};

TEST_F(Wiring, CheckAnswersThePageAndItsEventsFollowTheSwitch) {
  serveUpdate("image");
  const Json preference = request("telemetry-preference");
  EXPECT_EQ(preference[1], true);
  EXPECT_EQ(preference[2]["enabled"], true);
  EXPECT_EQ(preference[2]["deletion_requested"], false);

  // check[1] is the success flag and check[2] the payload, following the resolver's argument
  // order.
  const Json check = request("check-for-updates");
  ASSERT_EQ(check[1], true) << check;
  EXPECT_EQ(check[2]["current_version"], "1.3.0") << "the running bundle's version";
  EXPECT_EQ(check[2]["current_build"], 41);
  EXPECT_EQ(check[2]["latest_build"], 42);
  EXPECT_EQ(check[2]["update_available"], true);
  EXPECT_EQ(check[2]["download_url"], services_.webSiteUrl("/api/downloads/macos"));
  // The size check of 3 after the switch goes off shows that these two are the only telemetry
  // requests so far.
  auto sent = telemetryRequests(2);
  ASSERT_EQ(updateEvents(sent), (std::vector<std::string>{"update_check started", "update_check available"}));
  const Json event = Json::parse(sent[0].body);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].headers.at("origin"), "https://" + maker_.host());
  EXPECT_EQ(event["version"], "1.3.0");
  EXPECT_EQ(event["build"], 41);
  EXPECT_EQ(event["duration_seconds"], 0);

  // Off: the history deletion goes out, and the update client's events no longer do.
  const Json off = request("set-telemetry-preference", Json{{"enabled", false}});
  ASSERT_EQ(off[1], true) << off;
  EXPECT_EQ(off[2]["enabled"], false);
  EXPECT_EQ(off[2]["deletion_requested"], true);
  // The third request is the deletion; its analytics_id must equal the first 36 characters of the
  // telemetry-id file, so anything after them in the file is ignored.
  sent = telemetryRequests(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].method, "DELETE");
  EXPECT_EQ(Json::parse(sent[2].body)["analytics_id"],
            readFile(root_ / "data/app.vorlune.local/telemetry-id").substr(0, 36));

  EXPECT_EQ(request("check-for-updates")[1], true);
  // telemetryRequests(3) returns at once when three are present, so this sleep is what gives a
  // stray event time to arrive and raise the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(telemetryRequests(3).size(), 3u) << "nothing is recorded while the switch is off";
}

TEST_F(Wiring, InstallThroughTheBridge) {
  struct Row {
    const char* name;
    int imageStatus;
    bool installs;
    std::vector<std::string> events;
  };
  // After a launch every further install is refused, so the control row comes last.
  const Row rows[] = {
      {"the download is refused", 404, false, {"update_download started", "update_download failed"}},
      {"control: the updater starts and the application quits",
       200,
       true,
       {"update_download started", "update_download completed", "update_install started"}},
  };
  // Both rows share one application, and before counts the telemetry requests of earlier rows, so
  // each row compares only its own events.
  std::size_t before = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts without an updates folder, which the refused row then checks is still
    // absent.
    fs::remove_all(updates());
    // 40,000 bytes plus the row's name give each row its own image and therefore its own digest.
    const std::string image = std::string(40'000, 'i') + row.name;
    serveUpdate(image, row.imageStatus);
    const Json answer = request("install-update");
    const auto sent = telemetryRequests(before + row.events.size());
    EXPECT_EQ(updateEvents({sent.begin() + static_cast<long>(before), sent.end()}), row.events);
    before = sent.size();
    if (row.installs) {
      EXPECT_EQ(answer[1], true) << answer;
      // The answer names version 1.4.0, the same version that appears in the downloaded file's
      // name below.
      EXPECT_EQ(answer[2], (Json{{"status", "installing"}, {"version", "1.4.0"}}));
      ASSERT_TRUE(waitFor([&] { return fs::exists(updates() / "launch-record.txt"); }));
      const std::string record = readFile(updates() / "launch-record.txt");
      // The record lists each argument as "arg " plus the value on its own line; the parent pid is
      // this test process, since the application runs inside it.
      EXPECT_NE(record.find("arg --parent-pid\narg " + std::to_string(::getpid()) + "\n"), std::string::npos) << record;
      EXPECT_NE(record.find("arg " + (root_ / "Installed/Vorlune AI.app").string() + "\n"), std::string::npos)
          << record;
      EXPECT_EQ(readFile(updates() / "Vorlune-AI-1.4.0-arm64.dmg"), image);
      EXPECT_TRUE(waitFor([&] { return quits_ == 1; }, 60s)) << "the application quits after the launch";
    } else {
      // On failure the answer is [id, false, message] with the request's own id.
      EXPECT_EQ(answer, (Json{answer[0], false, "The verified update could not be downloaded."}));
      EXPECT_FALSE(fs::exists(updates()));
    }
  }
}

}  // namespace
}  // namespace vorlune::desktop
