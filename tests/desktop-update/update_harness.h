/*
 * Runs a real UpdateClient against in-memory fakes inside a fresh temporary folder. The
 * constructor lays out the resources, the download and applications folders, and a signed manifest
 * whose size and SHA-256 match the image bytes served for the download URL. setup() hands the
 * client lambdas that read and write the harness's own fields, so a test sets launchError,
 * environment or the replies before start(), drives work with network.runReady(), then reads
 * answers, launches, quits and telemetry.events. The harness must outlive its client, which the
 * destructor resets before deleting the folder.
 */
#pragma once
// An update client wired to fakes: the maker's web site answered by a handler, queues run by the
// test, telemetry and launches recorded, and a private folder for the state, the resources, the
// download folder and the installed application.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "desktop/update/update_client.h"
#include "platform/http/http_client.h"
#include "platform/queue/manual_queue.h"
#include "tests/desktop-update/update_fixtures.h"

namespace vorlune::testing {

namespace fs = std::filesystem;

// Keeps each report as "<event> <outcome>", adding " duration!" only for a non-zero duration, so
// tests compare whole string lists without depending on timing.
class RecordingTelemetry final : public desktop::update::UpdateTelemetry {
 public:
  void recordUpdate(desktop::update::UpdateEvent event, desktop::update::UpdateOutcome outcome,
                    int durationSeconds) override {
    events.push_back(std::string(wireName(event)) + " " + std::string(wireName(outcome)) +
                     (durationSeconds == 0 ? "" : " duration!"));
  }
  std::vector<std::string> events;
};

// Permissions are replaced outright after writing, so the file ends with exactly `mode` whatever
// the umask; 0755 keeps the updater script executable.
inline void writeFile(const fs::path& path, const std::string& bytes, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode, fs::perm_options::replace);
}

// Yields an empty string when the file cannot be opened.
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The 07777 mask keeps the setuid, setgid and sticky bits along with the nine permission bits,
// e.g. 0755 for the updater script.
inline unsigned modeOf(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 07777; }

struct UpdateHarness {
  using Reply = platform::FakeHttpClient::Reply;

  UpdateHarness() {
    std::string pattern = (fs::temp_directory_path() / "vorlune-update-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    // The running bundle's name differs from the target the updater is expected to receive, though
    // both sit in the Installed folder.
    application.bundle = root / "Installed/Other Name.app";
    writeFile(resources() / "VorluneUpdater", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    writeFile(resources() / "VorluneUpdaterLocalization.bundle/en.lproj/Localizable.strings", "\"a\" = \"b\";\n",
              fs::perms(0644));
    fs::create_directories(root / "tmp");
    // owner_all with replace leaves the download folder at exactly 0700.
    fs::permissions(root / "tmp", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root / "Installed");
    fs::create_directories(root / "Applications");
    // The manifest's size is the image length, 70,000 'i' bytes plus the 10 of "disk image" =
    // 70,010, and its digest is the image's SHA-256, so the manifest describes exactly the bytes
    // imageReply serves.
    setManifest(signedManifest(services.webSiteUrl("/api/downloads/macos"), sha256_hex(image),
                               static_cast<std::int64_t>(image.size())));
    imageReply.body = image;
  }
  ~UpdateHarness() {
    // The client goes first, so nothing holding this harness's lambdas outlives the removal of the
    // folder.
    client.reset();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ignored);
  }

  fs::path resources() const { return root / "Bundle.app/Contents/Resources"; }
  fs::path state() const { return root / "state"; }
  fs::path updates() const { return state() / "updates"; }
  fs::path stagedImage() const { return updates() / "Vorlune-AI-1.4.0-arm64.dmg"; }

  // The updater's command line for the harness's 1.4.0 (build 42) release, staged in updates().
  std::vector<std::string> expectedUpdaterArguments(const std::string& parentPid) const {
    return {(updates() / "VorluneUpdater").string(),
            "--parent-pid",
            parentPid,
            "--dmg",
            stagedImage().string(),
            "--target",
            (root / "Installed/Vorlune AI.app").string(),
            "--version",
            "1.4.0",
            "--build",
            "42",
            "--status",
            (updates() / "update-status.json").string(),
            "--state-directory",
            state().string(),
            "--localization-bundle",
            (updates() / "VorluneUpdaterLocalization.bundle").string()};
  }

  void setManifest(const desktop::update::UpdateManifest& m) {
    manifest = m;
    manifestReply.body = toJson(m).dump();
  }

  desktop::update::UpdateClientSetup setup() {
    desktop::update::UpdateClientSetup s;
    s.services = services;
    s.updateKeyBase64 = testUpdateKey();
    s.application = application;
    s.stateDirectory = [this]() -> Result<fs::path, desktop::HostError> { return state(); };
    s.resourceDirectory = [this]() -> Result<fs::path, desktop::HostError> { return resources(); };
    s.downloadFolder = root / "tmp";
    s.applicationsFolder = root / "Applications";
    // Each launch is recorded before the outcome is chosen, so a launch made to fail by a non-zero
    // launchError still appears in launches.
    s.launch = [this](const platform::LaunchSpec& spec) -> platform::SystemStatus {
      launches.push_back(spec);
      if (launchError) return SystemError{launchError, "posix_spawn"};
      return {};
    };
    // Names are looked up only in the harness map; anything not set there reads as absent, not
    // from the process environment.
    s.environment = [this](const std::string& name) -> std::optional<std::string> {
      const auto it = environment.find(name);
      return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.quit = [this] { ++quits; };
    return s;
  }

  desktop::update::UpdateClient& start() {
    // Each call builds a new client and replaces any earlier one; network and main are queues the
    // test runs by hand.
    client = desktop::update::UpdateClient::create(setup(), http, telemetry, network, main);
    return *client;
  }

  desktop::update::Answer recorder() {
    return [this](bool success, json::Json payload) { answers.emplace_back(success, std::move(payload)); };
  }

  // One request answered: the first answer, after the network queue ran.
  std::pair<bool, json::Json> check() {
    start().checkForUpdates(recorder());
    network.runReady();
    // answers is never cleared, so at(0) returns the first answer even after later checks, and
    // throws if the queue run produced none.
    return answers.at(0);
  }
  std::pair<bool, json::Json> install() {
    // Reuses the current client, so an install follows a check on the same client state; unlike
    // check() it returns the latest answer.
    if (!client) start();
    client->installUpdate(recorder());
    network.runReady();
    return answers.back();
  }

  fs::path root;
  std::string image = std::string(70'000, 'i') + "disk image";
  desktop::MakerServices services{"api.vorlune.example", "vorlune.example", std::nullopt};
  // Its 1.3.0 and 41 sit just below the manifest's 1.4.0 and build 42.
  desktop::update::RunningApplication application{"1.3.0", 41, 4242, "", true};
  desktop::update::UpdateManifest manifest;
  Reply manifestReply;
  Reply imageReply;
  std::map<std::string, std::string> environment;
  int launchError = 0;
  std::vector<platform::LaunchSpec> launches;
  int quits = 0;
  std::vector<std::pair<bool, json::Json>> answers;
  RecordingTelemetry telemetry;
  // Serves the manifest and image for their two exact URLs, then looks in elsewhere, and answers
  // every other URL with couldNotConnect; replies are returned by value, so a test may change
  // manifestReply or imageReply between requests.
  platform::FakeHttpClient http{[this](const platform::HttpRequest& request) {
    if (request.url == services.webSiteUrl("/updates/macos-arm64.json")) return manifestReply;
    if (request.url == services.webSiteUrl("/api/downloads/macos")) return imageReply;
    if (const auto found = elsewhere.find(request.url); found != elsewhere.end()) return found->second;
    Reply refused;
    refused.failure = platform::HttpStatus::couldNotConnect;
    return refused;
  }};
  std::map<std::string, Reply> elsewhere;  // replies for other URLs (redirect targets)
  platform::ManualClock clock;
  platform::ManualQueue network{clock};
  platform::ManualQueue main{clock};
  // Declared last, so even implicit destruction would end the client before the fakes it was
  // given.
  std::shared_ptr<desktop::update::UpdateClient> client;
};

}  // namespace vorlune::testing
