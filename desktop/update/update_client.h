#pragma once
// The application's update client: "check-for-updates" fetches and judges the signed manifest and
// says whether a newer build exists; "install-update" fetches it again, downloads the disk image
// from the maker's web site, stages it with a copy of the updater in the state directory's
// "updates" folder, starts the updater and has the application quit half a second later.
//
// The bridge calls both on the main queue; the network work, the judgement, the staging and the
// launch run on the client's network queue, and the answer is handed to the bridge's resolver.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"
#include "desktop/host_error.h"
#include "desktop/maker_services.h"
#include "desktop/update/update_manifest.h"
#include "platform/http/http_client.h"
#include "platform/process/launcher.h"
#include "platform/queue/serial_queue.h"

namespace vorlune::desktop::update {

inline constexpr std::string_view kManifestPath = "/updates/macos-arm64.json";
inline constexpr std::string_view kDownloadPath = "/api/downloads/macos";
inline constexpr std::uint64_t kMaxManifestBytes = 32'768;

// The update telemetry events: what happened and how it ended.
enum class UpdateEvent { check, download, install };
enum class UpdateOutcome { started, available, current, completed, failed };
std::string_view wireName(UpdateEvent event);     // "update_check", ...
std::string_view wireName(UpdateOutcome outcome);  // "started", ...

// Where update events go (the telemetry object decides whether anything is sent).
class UpdateTelemetry {
 public:
  virtual ~UpdateTelemetry() = default;
  virtual void recordUpdate(UpdateEvent event, UpdateOutcome outcome, int durationSeconds) = 0;
};

// Settles one page request: success with a payload object, or failure with a message text.
using Answer = std::function<void(bool success, json::Json payload)>;

// The running application as the update client sees it.
struct RunningApplication {
  std::string version;          // "0.0.0" when the bundle has none
  std::int64_t build = 0;       // 0 when absent or not a number
  pid_t pid = 0;
  std::filesystem::path bundle;  // the running bundle
  bool installed = false;        // false when running from a disk image or a translocated copy
};

struct UpdateClientSetup {
  MakerServices services;
  std::string updateKeyBase64;  // the update key this build trusts
  RunningApplication application;
  std::function<Result<std::filesystem::path, HostError>()> stateDirectory;
  std::function<Result<std::filesystem::path, HostError>()> resourceDirectory;
  std::filesystem::path downloadFolder;  // private temporary folder for the download
  std::filesystem::path applicationsFolder = "/Applications";
  // Starts the updater so that it outlives the application (detached by default).
  std::function<platform::SystemStatus(const platform::LaunchSpec&)> launch;
  // Reads one variable of this process's environment (getenv by default).
  std::function<std::optional<std::string>(const std::string&)> environment;
  // The application's normal termination; scheduled on the main queue after a launch.
  std::function<void()> quit;
};

// Plain-HTTP, another host, another port or a user part: the final response of a download must
// come from the web site itself.
bool isWebSiteUrl(const MakerServices& services, std::string_view url);

class UpdateClient : public std::enable_shared_from_this<UpdateClient> {
 public:
  static std::shared_ptr<UpdateClient> create(UpdateClientSetup setup, platform::HttpClient& http,
                                              UpdateTelemetry& telemetry, platform::SerialQueue& networkQueue,
                                              platform::SerialQueue& mainQueue);

  void checkForUpdates(Answer answer);
  // One install at a time: a request while another runs is refused, and after the updater has
  // started every further request is refused.
  void installUpdate(Answer answer);

  // The accepted manifest, or nothing for every kind of failure. Blocking; runs on the network queue.
  std::optional<UpdateManifest> fetchValidatedUpdateManifest();
  // Stages the downloaded file, starts the updater, answers and schedules the quit.
  Result<void, HostError> stageAndLaunchUpdate(const std::filesystem::path& download, const UpdateManifest& manifest,
                                               const Answer& answer);
  ManifestTrust trust() const;

 private:
  UpdateClient(UpdateClientSetup setup, platform::HttpClient& http, UpdateTelemetry& telemetry,
               platform::SerialQueue& networkQueue, platform::SerialQueue& mainQueue);
  void runCheck(const Answer& answer);
  void runInstall(const Answer& answer);
  std::optional<std::filesystem::path> download(const UpdateManifest& manifest);
  void record(UpdateEvent event, UpdateOutcome outcome) { telemetry_.recordUpdate(event, outcome, 0); }

  UpdateClientSetup setup_;
  platform::HttpClient& http_;
  UpdateTelemetry& telemetry_;
  platform::SerialQueue& networkQueue_;
  platform::SerialQueue& mainQueue_;
  std::atomic<bool> installing_ = false;
};

// SHA-256 of a file as 64 lower-case hexadecimal characters, read 1 MiB at a time.
Result<std::string, SystemError> fileSha256(const std::filesystem::path& path);

// The check answer's eleven keys.
json::Json checkAnswer(const RunningApplication& application, const UpdateManifest& manifest,
                       const MakerServices& services);

}  // namespace vorlune::desktop::update
