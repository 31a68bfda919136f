#include "desktop/bridge/host_request.h"

#include <array>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "desktop/bridge/dispatcher.h"
#include "desktop/interface_language.h"
#include "localization/localization.h"

namespace vorlune::desktop::bridge {
namespace {

using json::Json;

constexpr std::size_t kMaxSelectionTokens = 32;

constexpr AnswerText kLocaleRejected{{}, "APP_LOCALE_REJECTED"};
constexpr std::string_view kLocaleSaveFailed = "APP_LOCALE_SAVE_FAILED";
constexpr AnswerText kTelemetryRejected{"bridge.telemetryPreferenceRejected", "The telemetry preference was rejected."};
constexpr AnswerText kTelemetryNotSaved{"bridge.telemetryPreferenceNotSaved",
                                        "The telemetry preference could not be saved."};
constexpr AnswerText kHistoryNotDeleted{"bridge.analyticsHistoryNotDeleted", "Analytics history could not be deleted."};
constexpr AnswerText kEventRejected{"bridge.productEventRejected", "The anonymous product event was rejected."};
constexpr AnswerText kEventNotAccepted{"bridge.productEventNotAccepted", "The anonymous product event was rejected."};
constexpr AnswerText kLeaguePassRejected{"bridge.leaguePassRejected", "The League pass was rejected."};
constexpr AnswerText kDownloadRejected{"bridge.downloadRequestRejected", "The download request was rejected."};

const Json* member(const Json& message, const char* key) {
  auto found = message.find(key);
  return found == message.end() ? nullptr : &*found;
}

const std::string* stringMember(const Json& message, const char* key) {
  const Json* value = member(message, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A whole number, whether JSON wrote it as 3 or 3.0.
std::optional<std::int64_t> integral(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

std::optional<Payload> noPayload(const Json&) { return NoPayload{}; }

std::optional<Payload> localePayload(const Json& message) {
  const std::string* locale = stringMember(message, "locale");
  if (!locale) return std::nullopt;
  return SetAppLocale{*locale};
}

std::optional<Payload> switchPayload(const Json& message) {
  const Json* enabled = member(message, "enabled");
  if (!enabled || !enabled->is_boolean()) return std::nullopt;
  return SetTelemetryEnabled{enabled->get<bool>()};
}

std::optional<Payload> featurePayload(const Json& message) {
  const std::string* feature = stringMember(message, "feature");
  const std::string* outcome = stringMember(message, "outcome");
  const Json* duration = member(message, "durationSeconds");
  if (!feature || !outcome || !duration) return std::nullopt;
  const auto seconds = integral(*duration);
  if (!seconds) return std::nullopt;
  RecordFeature request{*feature, *outcome, *seconds, std::nullopt};
  if (const Json* diagnostic = member(message, "diagnostic")) {
    if (!diagnostic->is_object()) return std::nullopt;
    request.diagnostic = *diagnostic;
  }
  return request;
}

// The shape of the League submission; whether `join` is the pending pass is the League's to judge.
std::optional<Payload> leaguePayload(const Json& message) {
  const Json* join = member(message, "join");
  const Json* tokens = member(message, "selectionTokens");
  if (!join || !tokens || !tokens->is_array() || tokens->size() > kMaxSelectionTokens) return std::nullopt;
  SubmitLeague request{*join, {}};
  for (const Json& token : *tokens) {
    if (!token.is_string() || !is_lower_hex(token.get_ref<const std::string&>(), 64)) return std::nullopt;
    request.selectionTokens.push_back(token.get<std::string>());
  }
  return request;
}

std::optional<Payload> jobPayload(const Json& message) {
  const std::string* jobId = stringMember(message, "jobId");
  if (!jobId || !is_lower_hex(*jobId, 32)) return std::nullopt;
  return DownloadJob{*jobId};
}

// The new script is built before the language is saved, so a failed build leaves the saved
// language as it was and the answer tells the truth.
void changeLanguage(const DispatcherSetup& setup, const Reply& reply, const Payload& payload) {
  const std::string& locale = std::get<SetAppLocale>(payload).locale;
  const auto language = localization::fromCode(locale);
  auto directory = setup.stateDirectory();
  if (!language || !directory) return reply(false, kLocaleSaveFailed);
  auto script = hostApiScript(setup.runtime, *language);
  if (!script) return reply(false, kLocaleSaveFailed);
  if (!saveInterfaceLanguage(locale, *directory)) return reply(false, kLocaleSaveFailed);
  if (setup.page) setup.page->replaceUserScript(*script);
  reply(true, Json{{"locale", locale}});
}

void selectFolder(const DispatcherSetup& setup, const Reply& reply, const Payload&) {
  setup.ports.native->selectFolder(reply);
}

void checkForUpdates(const DispatcherSetup& setup, const Reply& reply, const Payload&) {
  setup.ports.updates->checkForUpdates(reply);
}

void installUpdate(const DispatcherSetup& setup, const Reply& reply, const Payload&) {
  setup.ports.updates->installUpdate(reply);
}

void telemetryPreference(const DispatcherSetup& setup, const Reply& reply, const Payload&) {
  reply(true, setup.ports.telemetry->preferencePayload(false));
}

void setTelemetryEnabled(const DispatcherSetup& setup, const Reply& reply, const Payload& payload) {
  auto preference = setup.ports.telemetry->setEnabled(std::get<SetTelemetryEnabled>(payload).enabled);
  if (!preference) return reply.fail(kTelemetryNotSaved);
  reply(true, std::move(*preference));
}

// The completion may come after the dispatcher and its ports are gone; it then does nothing.
void deleteTelemetryHistory(const DispatcherSetup& setup, const Reply& reply, const Payload&) {
  std::weak_ptr<TelemetryPort> telemetry = setup.ports.telemetry;
  setup.ports.telemetry->deleteHistory([reply, telemetry](bool deleted) {
    auto owner = telemetry.lock();
    if (!owner) return;
    if (!deleted) return reply.fail(kHistoryNotDeleted);
    reply(true, owner->preferencePayload(true));
  });
}

void recordFeature(const DispatcherSetup& setup, const Reply& reply, const Payload& payload) {
  setup.ports.telemetry->recordFeature(std::get<RecordFeature>(payload), [reply](bool accepted) {
    if (!accepted) return reply.fail(kEventNotAccepted);
    reply(true, nullptr);
  });
}

void downloadJob(const DispatcherSetup& setup, const Reply& reply, const Payload& payload) {
  setup.ports.native->downloadJob(reply, std::get<DownloadJob>(payload).jobId);
}

void pendingLeagueJoin(const DispatcherSetup& setup, const Reply& reply, const Payload&) {
  reply(true, setup.ports.league->pendingJoinPayload());
}

void submitLeague(const DispatcherSetup& setup, const Reply& reply, const Payload& payload) {
  const auto& submission = std::get<SubmitLeague>(payload);
  if (!setup.ports.league->isPendingPass(submission.join)) return reply.fail(kLeaguePassRejected);
  setup.ports.league->measureLeague(reply, submission.selectionTokens);
}

void leagueHeartbeat(const DispatcherSetup& setup, const Reply& reply, const Payload&) {
  setup.ports.league->heartbeat(reply);
}

void restartApplication(const DispatcherSetup& setup, const Reply& reply, const Payload&) {
  setup.ports.application->restartApplication(reply);
}

constexpr AnswerText kNoRejection{};
constexpr std::string_view kNoPayloadSent{};

// The sent payloads copy the arguments unchanged; the checks are all the application's.
constexpr std::array<RequestKind, 13> kRequestKinds{{
    {"set-app-locale", "setAppLocale(locale)", "{ locale: locale }", localePayload, kLocaleRejected, Owner::dispatcher,
     changeLanguage},
    {"select-folder", "selectFolder()", kNoPayloadSent, noPayload, kNoRejection, Owner::native, selectFolder},
    {"check-for-updates", "checkForUpdates()", kNoPayloadSent, noPayload, kNoRejection, Owner::updates,
     checkForUpdates},
    {"install-update", "installUpdate()", kNoPayloadSent, noPayload, kNoRejection, Owner::updates, installUpdate},
    {"telemetry-preference", "telemetryPreference()", kNoPayloadSent, noPayload, kNoRejection, Owner::telemetry,
     telemetryPreference},
    {"set-telemetry-preference", "setTelemetryEnabled(enabled)", "{ enabled: enabled }", switchPayload,
     kTelemetryRejected, Owner::telemetry, setTelemetryEnabled},
    {"delete-telemetry-history", "deleteTelemetryHistory()", kNoPayloadSent, noPayload, kNoRejection, Owner::telemetry,
     deleteTelemetryHistory},
    // diagnostic only when the argument is truthy; durationSeconds 0 when left out
    {"record-feature", "recordFeature(feature, outcome, durationSeconds = 0, diagnostic)",
     "diagnostic ? { feature: feature, outcome: outcome, durationSeconds: durationSeconds, diagnostic: diagnostic }"
     " : { feature: feature, outcome: outcome, durationSeconds: durationSeconds }",
     featurePayload, kEventRejected, Owner::telemetry, recordFeature},
    {"download-job", "downloadJob(jobId)", "{ jobId: jobId }", jobPayload, kDownloadRejected, Owner::native,
     downloadJob},
    {"pending-league-join", "pendingLeagueJoin()", kNoPayloadSent, noPayload, kNoRejection, Owner::league,
     pendingLeagueJoin},
    {"submit-league", "submitLeague(join, selectionTokens)", "{ join: join, selectionTokens: selectionTokens }",
     leaguePayload, kLeaguePassRejected, Owner::league, submitLeague},
    {"league-heartbeat", "leagueHeartbeat()", kNoPayloadSent, noPayload, kNoRejection, Owner::league, leagueHeartbeat},
    {"restart-application", "restartApplication()", kNoPayloadSent, noPayload, kNoRejection, Owner::application,
     restartApplication},
}};

const RequestKind* kindOf(std::string_view word) {
  for (const RequestKind& kind : kRequestKinds) {
    if (kind.word == word) return &kind;
  }
  return nullptr;
}

}  // namespace

std::span<const RequestKind> requestKinds() { return kRequestKinds; }

std::optional<ParsedMessage> parseHostMessage(std::string_view body) {
  const Json message = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object() || message.empty()) return std::nullopt;
  const std::string* type = stringMember(message, "type");
  const std::string* id = stringMember(message, "id");
  if (!type || !id || !is_uuid(*id)) return std::nullopt;
  const RequestKind* kind = kindOf(*type);
  if (!kind) return std::nullopt;
  if (auto payload = kind->parse(message)) return HostRequest{*id, kind, std::move(*payload)};
  return Rejection{*id, kind->rejection};
}

}  // namespace vorlune::desktop::bridge
