#pragma once
// Anonymous usage telemetry: one instance per run, made at start-up once the desktop service is
// ready. It keeps the analytics identifier ("telemetry-id") and the user's switch
// ("telemetry-preference.json"), builds events only from the fixed allow-lists, carries them to the
// maker's telemetry endpoint, counts active time, and reports the updater's status file.
//
// Queues: construction, start/stop, the active-time operations, the switch and recordFeature run on
// the main queue. recordUpdate may be called from any queue. Requests run on the network queue and
// their completions run there too; nothing waits for the network.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"
#include "desktop/maker_services.h"
#include "platform/bundle/bundle.h"
#include "platform/files/directory.h"
#include "platform/http/http_client.h"
#include "platform/queue/serial_queue.h"

namespace vorlune::desktop::telemetry {

inline constexpr const char* kIdentifierFile = "telemetry-id";
inline constexpr const char* kPreferenceFile = "telemetry-preference.json";
inline constexpr std::size_t kMaxBodyBytes = 4096;

// The running application's "CFBundleShortVersionString" ("0.0.0" when absent) and
// "CFBundleVersion" as a signed 64-bit decimal (0 when absent or not one).
struct AppVersion {
  std::string version = "0.0.0";
  std::int64_t build = 0;

  static AppVersion of(const std::optional<platform::Bundle>& bundle);
};

// "https://<web site>/api/telemetry" and the site's origin, "https://<web site>".
struct Endpoint {
  std::string url;
  std::string origin;

  static Endpoint of(const MakerServices& services);
};

struct Environment {
  platform::HttpClient& http;
  platform::SerialQueue& main;                // the 60 s timer
  platform::SerialQueue& network;             // requests are performed and completed here
  const platform::Clock& activeClock;         // counts suspend (platform::BootClock): sleep is active time
  std::function<std::int64_t()> wallSeconds;  // seconds since the epoch, for "occurred_at"
  std::function<bool()> applicationActive;    // the application is the active one right now
  Endpoint endpoint;
  AppVersion app;
};

using Completion = std::function<void(bool accepted)>;

class Telemetry : public std::enable_shared_from_this<Telemetry> {
 public:
  // Fails when "telemetry-id" holds no identifier and a new one cannot be written.
  static Result<std::shared_ptr<Telemetry>, SystemError> create(platform::Directory stateDirectory,
                                                                Environment environment);

  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;
  ~Telemetry();

  bool isEnabled() const { return enabled_.load(); }
  const std::string& analyticsId() const { return analyticsId_; }
  const std::string& sessionId() const { return sessionId_; }

  // The object the page shows: the switch, what is and is never collected, the retention.
  json::Json preferencePayload(bool deletionRequested) const;
  // A change is saved first; switching off asks the endpoint to delete the history, switching on
  // records "app_open" and reports a pending update status. A failed save keeps the new value in
  // memory and returns the error.
  Result<json::Json, SystemError> setEnabled(bool enabled);
  platform::SystemStatus savePreference() const;
  // The history deletion request, whatever the switch says.
  void deleteHistory(Completion completion);

  // False when the request is outside the allow-lists; true otherwise, sent or not.
  bool recordFeature(std::string_view feature, std::string_view outcome, std::int64_t durationSeconds,
                     const std::optional<json::Json>& diagnostic);
  void recordUpdate(std::string_view name, std::string_view outcome, std::int64_t durationSeconds);

  void start();
  void becameActive();
  void becameInactive();
  void flushActiveTime();
  void stop();

  // POSTs or DELETEs `payload` as compact JSON of at most 4,096 bytes; `completion` (when given)
  // learns whether the endpoint answered 200 or 202. Nothing is retried.
  void send(std::string_view method, const json::Json& payload, Completion completion);
  // Reports "updates/update-status.json" and deletes it once the endpoint accepted the report.
  void reportPendingUpdateStatus();

 private:
  Telemetry(platform::Directory stateDirectory, Environment environment, std::string analyticsId, std::string sessionId,
            bool enabled);
  bool recordEvent(std::string_view type, std::optional<std::string> eventId, std::int64_t durationSeconds,
                   json::Json added, Completion completion);
  void scheduleHeartbeat(std::uint64_t generation);

  platform::Directory stateDirectory_;
  Environment environment_;
  const std::string analyticsId_;
  const std::string sessionId_;
  std::optional<std::uint64_t> heartbeat_;  // generation of the live timer; stale firings do nothing
  std::uint64_t heartbeatGeneration_ = 0;
  std::optional<platform::TimePoint> activeSince_;
  bool started_ = false;
  std::atomic<bool> enabled_;
};

}  // namespace vorlune::desktop::telemetry
