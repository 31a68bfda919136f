/*
 * Carries anonymous usage events from the desktop app to the telemetry endpoint. Creation gets the
 * analytics identifier from the state directory, reads the saved switch and makes a fresh session
 * identifier; the object must come from create so timers can hold it weakly. Every event passes
 * through recordEvent, which applies the switch, the event type and the identifier, adds the
 * common keys and hands the object to send. send serialises it and performs the request on the
 * network queue. Active time is counted from becameActive to becameInactive or stop, and a 60 s
 * heartbeat armed once by start flushes it.
 */
#include "desktop/telemetry/telemetry.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "desktop/state.h"
#include "desktop/telemetry/allow_lists.h"
#include "formats/update_status/update_status.h"
#include "localization/localization.h"
#include "platform/files/descriptor_io.h"
#include "platform/random/random.h"

namespace vorlune::desktop::telemetry {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr std::size_t kMaxPreferenceBytes = 4096;
constexpr std::size_t kMaxStatusBytes = 16384;
// One day; recordFeature and recordUpdate drop events whose duration falls outside 0 to 86400
// seconds.
constexpr std::int64_t kMaxDurationSeconds = 86400;
// Each app_active event reports at most 15 minutes, however long the gap since the last flush.
constexpr std::int64_t kMaxActiveSeconds = 900;
constexpr platform::Duration kHeartbeatInterval = 60s;
constexpr std::chrono::milliseconds kRequestTimeout = 8s;
constexpr std::string_view kPlatform = "macos-arm64";
constexpr const char* kUpdatesFolder = "updates";

// Opens the file read-only and reads it to the end within the limit; any open or read failure is
// returned to the caller.
platform::SystemResult<std::string> readSmallFile(const platform::Directory& folder, const std::string& name,
                                                  std::size_t limit) {
  VORLUNE_ASSIGN_OR_RETURN(platform::UniqueFd fd, folder.openFile(name, O_RDONLY));
  return platform::readToEnd(fd.get(), limit);
}

// A UUID failure becomes an EIO error labelled "getrandom", so create fails before any object
// exists.
Result<std::string, SystemError> newIdentifier() {
  auto uuid = platform::newUuid(platform::UuidCase::lower);
  if (!uuid) return SystemError{EIO, "getrandom"};
  return std::move(*uuid);
}

// On when anything about the file is off; it is never repaired here.
bool switchFromFile(const platform::Directory& folder) {
  // Any unreadable, oversized or unparsable file, or one whose layout is wrong, leaves the switch
  // on. For example, {"schema":2,"enabled":false} yields true.
  auto bytes = readSmallFile(folder, kPreferenceFile, kMaxPreferenceBytes);
  if (!bytes) return true;
  auto document = json::read_strict(*bytes, json::ReadRules{64, 4096, false});
  if (!document || !document->is_object()) return true;
  const auto schema = document->find("schema");
  const auto enabled = document->find("enabled");
  if (schema == document->end() || !schema->is_number_integer() || *schema != 1) return true;
  if (enabled == document->end() || !enabled->is_boolean()) return true;
  return enabled->get<bool>();
}

// The preference and status files are written indented by two spaces, with a trailing newline.
std::string prettyText(const Json& object) { return object.dump(2) + "\n"; }

}  // namespace

AppVersion AppVersion::of(const std::optional<platform::Bundle>& bundle) {
  AppVersion app;
  if (!bundle) return app;
  if (auto version = bundle->infoString("CFBundleShortVersionString")) app.version = *version;
  if (auto build = bundle->infoString("CFBundleVersion")) {
    // An explicit plus sign is allowed; the rest is the updater's own reading of a build text.
    std::string_view text = *build;
    // "+123" is read as "123". A lone "+" or "+-5" keeps its sign and is handed to buildNumber
    // unchanged.
    if (!text.empty() && text.front() == '+' && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
    app.build = formats::buildNumber(text);
  }
  return app;
}

Endpoint Endpoint::of(const MakerServices& services) {
  return {services.webSiteUrl("/api/telemetry"), "https://" + services.webSiteHost};
}

Result<std::shared_ptr<Telemetry>, SystemError> Telemetry::create(platform::Directory stateDirectory,
                                                                  Environment environment) {
  // The session identifier is new on every run. A failure to get either identifier aborts creation
  // before the switch is read.
  VORLUNE_ASSIGN_OR_RETURN(std::string session, newIdentifier());
  VORLUNE_ASSIGN_OR_RETURN(std::string analytics, persistentIdentifier(stateDirectory, kIdentifierFile));
  const bool enabled = switchFromFile(stateDirectory);
  // The constructor is private, so make_shared cannot reach it. Shared ownership is still
  // required, because scheduleHeartbeat calls weak_from_this.
  return std::shared_ptr<Telemetry>(new Telemetry(std::move(stateDirectory), std::move(environment),
                                                  std::move(analytics), std::move(session), enabled));
}

Telemetry::Telemetry(platform::Directory stateDirectory, Environment environment, std::string analyticsId,
                     std::string sessionId, bool enabled)
    : stateDirectory_(std::move(stateDirectory)),
      environment_(std::move(environment)),
      analyticsId_(std::move(analyticsId)),
      sessionId_(std::move(sessionId)),
      enabled_(enabled) {}

Telemetry::~Telemetry() = default;

// Only the update-results line is localized; the other collected and never-collected lines are
// fixed English.
Json Telemetry::preferencePayload(bool deletionRequested) const {
  return Json{
      {"enabled", isEnabled()},
      {"default_enabled", true},
      {"retention_days", 90},
      {"deletion_requested", deletionRequested},
      {"collects",
       Json::array({"App opens, sessions and active time", "Feature use and operation outcomes",
                    "Sanitized failure code, stage, retry count and storage range",
                    localization::text("telemetry.updateResults", "Version, platform and update results")})},
      {"never_collects", Json::array({"Model weights or archive contents", "Model, repository or file names",
                                      "Local paths, model or file hashes, e-mail addresses or other identity data"})},
  };
}

platform::SystemStatus Telemetry::savePreference() const {
  const Json preference{{"schema", 1}, {"enabled", isEnabled()}};
  // The file is written with mode 0600 holding schema 1 and the current switch.
  return stateDirectory_.replaceFile(kPreferenceFile, prettyText(preference), 0600);
}

Result<Json, SystemError> Telemetry::setEnabled(bool enabled) {
  // Choosing the current value neither saves nor sends anything; it just returns the payload.
  if (enabled == isEnabled()) return preferencePayload(false);
  // The new value is stored before saving, so a failed save returns its error while this run keeps
  // the new setting.
  enabled_.store(enabled);
  VORLUNE_TRY(savePreference());
  if (!enabled) {
    activeSince_.reset();  // the time since the last flush is dropped, not reported
    // The deletion request is sent with no completion; its outcome is not reported to the page
    // here.
    deleteHistory(nullptr);
    return preferencePayload(true);
  }
  recordEvent("app_open", std::nullopt, 0, Json::object(), nullptr);
  // Active time starts counting only if the application is frontmost at the moment the switch is
  // turned on.
  if (environment_.applicationActive && environment_.applicationActive()) activeSince_ = environment_.activeClock.now();
  reportPendingUpdateStatus();
  return preferencePayload(false);
}

void Telemetry::deleteHistory(Completion completion) {
  // The request carries only the analytics identifier and is sent whatever the switch says, since
  // send does not consult it.
  send("DELETE", Json{{"schema", 1}, {"analytics_id", analyticsId_}}, std::move(completion));
}

bool Telemetry::recordFeature(std::string_view feature, std::string_view outcome, std::int64_t durationSeconds,
                              const std::optional<Json>& diagnostic) {
  if (!allowed(AllowList::featureNames, feature) || !allowed(AllowList::featureOutcomes, outcome)) return false;
  // A diagnostic is allowed only with the "failed" outcome and only when every key passes
  // validDiagnostic.
  if (diagnostic && (outcome != "failed" || !validDiagnostic(*diagnostic))) return false;
  std::optional<std::string> eventId;
  // The incident identifier becomes the event identifier, so repeated reports of one incident
  // share an event_id.
  if (diagnostic) eventId = diagnostic->at("incident_id").get<std::string>();
  // These cases are accepted but sent nothing: with the switch off, or with a duration of 90000
  // seconds, the call returns true and no event goes out.
  if (!isEnabled() || durationSeconds < 0 || durationSeconds > kMaxDurationSeconds) return true;
  Json added{{"feature", feature}, {"outcome", outcome}};
  if (diagnostic) added["diagnostic"] = *diagnostic;
  recordEvent("feature", std::move(eventId), durationSeconds, std::move(added), nullptr);
  return true;
}

void Telemetry::recordUpdate(std::string_view name, std::string_view outcome, std::int64_t durationSeconds) {
  if (!allowed(AllowList::updateNames, name) || !allowed(AllowList::updateOutcomes, outcome)) return;
  if (durationSeconds < 0 || durationSeconds > kMaxDurationSeconds) return;
  // The update name travels under the "feature" key, like a feature event.
  recordEvent("update", std::nullopt, durationSeconds, Json{{"feature", name}, {"outcome", outcome}}, nullptr);
}

// Builds the event from the common keys and the type's own, and sends it; false when nothing was
// sent because of the switch, the type or the identifier.
bool Telemetry::recordEvent(std::string_view type, std::optional<std::string> eventId, std::int64_t durationSeconds,
                            Json added, Completion completion) {
  // A fresh lowercase UUID is made only when the caller gave none; failing to make one drops the
  // event.
  if (!eventId) {
    auto fresh = platform::newUuid(platform::UuidCase::lower);
    if (!fresh) return false;
    eventId = std::move(*fresh);
  }
  // A caller-supplied identifier must still pass is_uuid; it is lowercased just below.
  if (!isEnabled() || !allowed(AllowList::eventTypes, type) || !is_uuid(*eventId)) return false;
  const bool withDiagnostic = added.contains("diagnostic");
  Json event{
      {"schema", withDiagnostic ? 2 : 1},
      {"event_id", ascii_lower(*eventId)},
      {"analytics_id", analyticsId_},
      {"session_id", sessionId_},
      {"event_type", type},
      {"duration_seconds", durationSeconds},
      {"version", environment_.app.version},
      {"build", environment_.app.build},
      {"platform", kPlatform},
      {"occurred_at", formats::internetTime(environment_.wallSeconds())},
  };
  // The type's own keys are merged over the common ones; "feature", "outcome" and "diagnostic" do
  // not collide with them.
  event.update(added);
  send("POST", event, std::move(completion));
  return true;
}

void Telemetry::send(std::string_view method, const Json& payload, Completion completion) {
  std::string body;
  json::StringSink sink(body, kMaxBodyBytes);
  // A payload that is not an object, or that the writer refuses with the sink capped at
  // kMaxBodyBytes, completes with false at once on the caller's queue and sends nothing.
  if (!payload.is_object() || !json::write_canonical(payload, sink, json::Numbers::finite)) {
    if (completion) completion(false);
    return;
  }
  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = environment_.endpoint.url;
  request.headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Origin", environment_.endpoint.origin}};
  request.body = std::move(body);
  request.timeout = kRequestTimeout;
  platform::HttpClient& http = environment_.http;
  // The task captures the HTTP client and the request but not the Telemetry, so a queued request
  // still runs after the object is destroyed.
  environment_.network.post([&http, request = std::move(request), completion = std::move(completion)] {
    platform::HttpResponse response;
    const bool accepted = http.perform(request, response) == platform::HttpStatus::ok &&
                          (response.status == 200 || response.status == 202);
    if (completion) completion(accepted);
  });
}

void Telemetry::start() {
  // started_ is never cleared, so later calls, including one after stop, return here.
  if (started_) return;
  started_ = true;
  // The heartbeat is armed even with the switch off; flushActiveTime then does nothing until the
  // switch is turned on.
  heartbeat_ = ++heartbeatGeneration_;
  scheduleHeartbeat(*heartbeat_);
  if (!isEnabled()) return;
  recordEvent("app_open", std::nullopt, 0, Json::object(), nullptr);
  reportPendingUpdateStatus();
}

void Telemetry::scheduleHeartbeat(std::uint64_t generation) {
  // The timer holds only a weak reference, so a pending firing does not keep the object alive.
  std::weak_ptr<Telemetry> weak = weak_from_this();
  environment_.main.postAfter(kHeartbeatInterval, [weak, generation] {
    auto self = weak.lock();
    // stop resets heartbeat_, so a firing still queued after stop matches no generation and ends
    // the chain.
    if (!self || self->heartbeat_ != generation) return;
    self->flushActiveTime();
    self->scheduleHeartbeat(generation);
  });
}

void Telemetry::becameActive() {
  // Starting a count only when none is running keeps a repeated activation from moving the start
  // time forward.
  if (isEnabled() && !activeSince_) activeSince_ = environment_.activeClock.now();
}

void Telemetry::becameInactive() {
  flushActiveTime();
  activeSince_.reset();
}

void Telemetry::flushActiveTime() {
  if (!isEnabled() || !activeSince_) return;
  const platform::TimePoint now = environment_.activeClock.now();
  // The elapsed time is truncated to whole seconds, and the start moves to now regardless. A flush
  // after 61.4 s reports 61, and the 0.4 s is lost.
  const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *activeSince_).count();
  activeSince_ = now;
  if (elapsed >= 1)
    recordEvent("app_active", std::nullopt, std::min(elapsed, kMaxActiveSeconds), Json::object(), nullptr);
}

void Telemetry::stop() {
  flushActiveTime();
  // Clearing the generation makes the pending heartbeat a no-op.
  heartbeat_.reset();
  activeSince_.reset();
}

void Telemetry::reportPendingUpdateStatus() {
  // A missing folder or file means nothing is pending. The file is only read, rewritten or removed
  // here, and recordEvent still applies the switch.
  auto opened = stateDirectory_.openFolder(kUpdatesFolder);
  if (!opened) return;
  // Shared so the removal in the network completion can still use the folder after this function
  // returns.
  auto updates = std::make_shared<platform::Directory>(std::move(*opened));
  const std::string name(formats::kUpdateStatusFile);
  auto bytes = readSmallFile(*updates, name, kMaxStatusBytes);
  if (!bytes) return;
  auto read = json::read_strict(*bytes, json::ReadRules{64, 4096, false});
  if (!read || !read->is_object()) return;
  Json document = std::move(*read);
  const auto format = document.find("format");
  const auto schema = document.find("schema");
  const auto status = document.find("status");
  if (format == document.end() || *format != formats::kUpdateStatusFormat) return;
  if (schema == document.end() || !schema->is_number_integer() || *schema != 1) return;
  // Only "installed" and "failed" are reported; any other status leaves the file untouched.
  if (status == document.end() || (*status != "installed" && *status != "failed")) return;
  const std::string outcome = *status == "installed" ? "installed" : "failed";

  std::string eventId;
  const auto kept = document.find("event_id");
  // A stored identifier is reused in lowercase, so every retry reports the same event.
  if (kept != document.end() && kept->is_string() && is_uuid(kept->get_ref<const std::string&>())) {
    eventId = ascii_lower(kept->get_ref<const std::string&>());
  } else {
    auto fresh = platform::newUuid(platform::UuidCase::lower);
    if (!fresh) return;
    eventId = *fresh;
    document["event_id"] = eventId;
    // Kept so that every later attempt reports the same identifier; a failed rewrite only loses that.
    (void)updates->replaceFile(name, prettyText(document), 0600);
  }
  // The completion runs on the network queue and removes the status file only when the endpoint
  // accepted the report; otherwise the next start or switch-on reports it again.
  recordEvent("update", eventId, 0, Json{{"feature", "update_install"}, {"outcome", outcome}},
              [updates, name](bool accepted) {
                if (accepted) (void)updates->remove(name);
              });
}

}  // namespace vorlune::desktop::telemetry
