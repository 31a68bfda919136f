/*
 * Builds a bundle-shaped tree under /tmp for each test. The tree holds the service executable
 * copied from VORLUNE_SERVICE_STANDIN, a device-signer script that exits 1, a UI page and a 0700
 * state folder. It also gives ServiceController injected sources that return those paths and fixed
 * values. A test writes the JSON for the run with script(), builds a controller with controller(),
 * then calls start(), which blocks until the completion arrives. record() reads back the JSON file
 * that appears next to the executable. controller() must come before start(), which calls through
 * controller_, and TearDown destroys the controller before it deletes the tree.
 */
#pragma once
// One fixture for the desktop service's supervision: a bundle-like folder whose
// "runtime/vorlune-service" is the stand-in, a private state directory, and a controller whose
// completions run on a queue of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "desktop/service/service_controller.h"
#include "platform/http/http_client.h"
#include "platform/queue/thread_queue.h"

namespace vorlune::desktop::service::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Fixed values returned by secureToken and installationIdentifier; the tests compare what reaches
// the service with them.
inline constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kInstallationID = "3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f";

// Creates parent folders first, so a path such as ui/index.html works in a fresh tree. The mode
// defaults to 0600.
inline void writeFile(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0600)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, mode);
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    char folder[] = "/tmp/vorlune-service-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    root_ = folder;
    // The Contents/Resources layout matters because signer() climbs one level with parent_path to
    // reach Contents/Helpers.
    resources_ = root_ / "Vorlune AI.app/Contents/Resources";
    state_ = root_ / "state";
    fs::create_directories(resources_ / "runtime");
    fs::copy_file(VORLUNE_SERVICE_STANDIN, service());
    fs::permissions(service(), fs::perms(0755));
    // The signer and the page only have to exist; the refusal rows in the tests remove them to get
    // the missing-resource texts.
    writeFile(signer(), "#!/bin/sh\nexit 1\n", fs::perms(0755));
    writeFile(resources_ / "ui/index.html", "<!doctype html>\n");
    fs::create_directories(state_);
    // The state folder is made private before any controller sees it.
    fs::permissions(state_, fs::perms(0700));
  }
  void TearDown() override {
    // The controller goes first, while the folder it uses still exists.
    controller_.reset();
    fs::remove_all(root_);
  }

  fs::path service() const { return resources_ / "runtime/vorlune-service"; }
  fs::path signer() const {
    return resources_.parent_path() / "Helpers/VorluneDeviceSigner.app/Contents/MacOS/VorluneDeviceSigner";
  }
  fs::path log() const { return state_ / "diagnostics/service-stderr.log"; }
  // The JSON is written to runtime/vorlune-service.script, next to the executable, with mode 0600.
  void script(const Json& script) { writeFile(resources_ / "runtime/vorlune-service.script", script.dump()); }

  // What the stand-in recorded, once `key` is in it.
  Json record(const std::string& key = "pid") {
    const fs::path path = resources_ / "runtime/vorlune-service.record.json";
    // Polls every 5 ms for up to 60 s. It returns only once the file parses and holds key, so
    // callers can wait for a later stage such as "requests", "signals" or "exited".
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (fs::exists(path)) {
        Json record = Json::parse(readFile(path));
        if (record.contains(key)) return record;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the stand-in never recorded " << key;
    // After a non-fatal failure it returns an empty object, so the caller's lookups find no keys.
    return Json::object();
  }

  ServiceSources sources() {
    ServiceSources sources;
    // Each lambda captures this and reads the fixture members when called. A test that changes
    // bundleInfo_ or environment_ after calling sources() still changes what the controller sees.
    sources.resourceDirectory = [this]() -> Result<fs::path, HostError> { return resources_; };
    sources.stateDirectory = [this]() -> Result<fs::path, SystemError> { return state_; };
    sources.installationIdentifier = [](const fs::path&) -> Result<std::string, SystemError> {
      return std::string(kInstallationID);
    };
    sources.secureToken = [] { return std::optional<std::string>(kToken); };
    sources.bundleInfo = [this](std::string_view key) -> std::optional<std::string> {
      auto it = bundleInfo_.find(std::string(key));
      if (it == bundleInfo_.end()) return std::nullopt;
      return it->second;
    };
    sources.environment = [this](std::string_view name) -> std::optional<std::string> {
      auto it = environment_.find(std::string(name));
      if (it == environment_.end()) return std::nullopt;
      return it->second;
    };
    return sources;
  }

  ServiceController& controller(ServiceSources sources, ServiceController::Options options) {
    // Assigning replaces any earlier controller, which is destroyed here. Every controller gets
    // the same main_ queue and http_ client.
    controller_ = std::make_unique<ServiceController>(std::move(sources), main_, http_, platform::posixLauncher(),
                                                      std::move(options));
    return *controller_;
  }
  ServiceController& controller(ServiceController::Options options) { return controller(sources(), options); }
  ServiceController& controller() { return controller(sources(), quickOptions()); }

  static ServiceController::Options quickOptions() {
    ServiceController::Options options;
    options.timings.handshakeLimit = 20s;  // short of the real 30 s, long enough for a loaded machine
    return options;
  }

  // Starts and waits for the completion; `immediate` tells whether it came on the calling thread.
  Result<std::string, ServiceError> start(std::optional<supervision::SwarmAgentConnection> swarm = std::nullopt,
                                          bool* immediate = nullptr) {
    // The promise and the flag are shared pointers, so the completion can still use them if it
    // runs after this call has timed out.
    auto promise = std::make_shared<std::promise<Result<std::string, ServiceError>>>();
    auto future = promise->get_future();
    const auto caller = std::this_thread::get_id();
    auto sameThread = std::make_shared<bool>(false);
    // The flag is true when the completion ran on the caller's thread, which means start finished
    // before it returned.
    controller_->start(std::move(swarm), [promise, caller, sameThread](Result<std::string, ServiceError> result) {
      *sameThread = std::this_thread::get_id() == caller;
      promise->set_value(std::move(result));
    });
    // After 120 s with no completion, a serviceLaunch error is returned so the test can carry on.
    if (future.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      return ServiceError(HostError::of(HostError::Kind::serviceLaunch));
    }
    auto result = future.get();
    // immediate is written only when a completion came.
    if (immediate) *immediate = *sameThread;
    return result;
  }

  fs::path root_;
  fs::path resources_;
  fs::path state_;
  // These values appear in the swarm document as app_version "1.4.2" and app_build 417.
  std::map<std::string, std::string> bundleInfo_ = {{"CFBundleShortVersionString", "1.4.2"},
                                                    {"CFBundleVersion", "417"}};
  // PATH and SECRET are set so the start test can check that SECRET never reaches the child and
  // that PATH is replaced by a fixed list.
  std::map<std::string, std::string> environment_ = {
      {"HOME", "/home/member"}, {"LANG", "de_DE.UTF-8"}, {"PATH", "/opt/evil/bin"}, {"SECRET", "must-not-pass"}};
  // Every controller built here posts its completions to this queue.
  platform::ThreadQueue main_{"app.vorlune.local.test-main"};
  platform::CurlHttpClient http_;
  std::unique_ptr<ServiceController> controller_;
};

}  // namespace vorlune::desktop::service::testing
