// The table of the page's request kinds with their handlers. It sits above the dispatcher: the
// handlers act on the dispatcher's setup, while the payload checks and the parser below know nothing
// of it.
#include <array>
#include <memory>
#include <type_traits>

#include "desktop/bridge/dispatcher.h"
#include "desktop/host_error.h"
#include "desktop/interface_language.h"
#include "localization/localization.h"

namespace vorlune::desktop::bridge {
namespace {

using json::Json;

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

template <class Port>
using PortHandler = void (*)(const std::shared_ptr<Port>& port, const Reply& reply, const Payload& payload);

// The handler of a request that the port `member` of BridgePorts owns: `handler` is given that
// port and no other, so the port a row names is the port it calls; a handler of another port's
// requests does not compile there. A run without the port answers the request false at once.
template <auto member, auto handler>
void handledBy(const DispatcherSetup& setup, const Reply& reply, const Payload& payload) {
  const auto& port = setup.ports.*member;
  using Port = typename std::remove_cvref_t<decltype(port)>::element_type;
  static_assert(std::is_same_v<decltype(handler), PortHandler<Port>>, "a row calls the port it is built from");
  if (!port) return reply(false, description(HostError::of(HostError::Kind::invalidBridgeRequest)));
  handler(port, reply, payload);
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

void selectFolder(const std::shared_ptr<NativePort>& native, const Reply& reply, const Payload&) {
  native->selectFolder(reply);
}

void checkForUpdates(const std::shared_ptr<UpdatePort>& updates, const Reply& reply, const Payload&) {
  updates->checkForUpdates(reply);
}

void installUpdate(const std::shared_ptr<UpdatePort>& updates, const Reply& reply, const Payload&) {
  updates->installUpdate(reply);
}

void telemetryPreference(const std::shared_ptr<TelemetryPort>& telemetry, const Reply& reply, const Payload&) {
  reply(true, telemetry->preferencePayload(false));
}

void setTelemetryEnabled(const std::shared_ptr<TelemetryPort>& telemetry, const Reply& reply, const Payload& payload) {
  auto preference = telemetry->setEnabled(std::get<SetTelemetryEnabled>(payload).enabled);
  if (!preference) return reply.fail(kTelemetryNotSaved);
  reply(true, std::move(*preference));
}

// The completion may come after the dispatcher and its ports are gone; it then does nothing.
void deleteTelemetryHistory(const std::shared_ptr<TelemetryPort>& telemetry, const Reply& reply, const Payload&) {
  std::weak_ptr<TelemetryPort> weak = telemetry;
  telemetry->deleteHistory([reply, weak](bool deleted) {
    auto owner = weak.lock();
    if (!owner) return;
    if (!deleted) return reply.fail(kHistoryNotDeleted);
    reply(true, owner->preferencePayload(true));
  });
}

void recordFeature(const std::shared_ptr<TelemetryPort>& telemetry, const Reply& reply, const Payload& payload) {
  telemetry->recordFeature(std::get<RecordFeature>(payload), [reply](bool accepted) {
    if (!accepted) return reply.fail(kEventNotAccepted);
    reply(true, nullptr);
  });
}

void downloadJob(const std::shared_ptr<NativePort>& native, const Reply& reply, const Payload& payload) {
  native->downloadJob(reply, std::get<DownloadJob>(payload).jobId);
}

void pendingLeagueJoin(const std::shared_ptr<LeaguePort>& league, const Reply& reply, const Payload&) {
  reply(true, league->pendingJoinPayload());
}

void submitLeague(const std::shared_ptr<LeaguePort>& league, const Reply& reply, const Payload& payload) {
  const auto& submission = std::get<SubmitLeague>(payload);
  if (!league->isPendingPass(submission.join)) return reply.fail(kLeaguePassRejected);
  league->measureLeague(reply, submission.selectionTokens);
}

void leagueHeartbeat(const std::shared_ptr<LeaguePort>& league, const Reply& reply, const Payload&) {
  league->heartbeat(reply);
}

void restartApplication(const std::shared_ptr<ApplicationPort>& application, const Reply& reply, const Payload&) {
  application->restartApplication(reply);
}

constexpr AnswerText kNoRejection{};
constexpr std::string_view kNoPayloadSent{};

// The sent payloads copy the arguments unchanged; the checks are all the application's.
constexpr std::array<RequestKind, 13> kRequestKinds{{
    {"set-app-locale", "setAppLocale(locale)", "{ locale: locale }", localePayload, kLocaleRejected, changeLanguage},
    {"select-folder", "selectFolder()", kNoPayloadSent, noPayload, kNoRejection,
     handledBy<&BridgePorts::native, selectFolder>},
    {"check-for-updates", "checkForUpdates()", kNoPayloadSent, noPayload, kNoRejection,
     handledBy<&BridgePorts::updates, checkForUpdates>},
    {"install-update", "installUpdate()", kNoPayloadSent, noPayload, kNoRejection,
     handledBy<&BridgePorts::updates, installUpdate>},
    {"telemetry-preference", "telemetryPreference()", kNoPayloadSent, noPayload, kNoRejection,
     handledBy<&BridgePorts::telemetry, telemetryPreference>},
    {"set-telemetry-preference", "setTelemetryEnabled(enabled)", "{ enabled: enabled }", switchPayload,
     kTelemetryRejected, handledBy<&BridgePorts::telemetry, setTelemetryEnabled>},
    {"delete-telemetry-history", "deleteTelemetryHistory()", kNoPayloadSent, noPayload, kNoRejection,
     handledBy<&BridgePorts::telemetry, deleteTelemetryHistory>},
    // diagnostic only when the argument is truthy; durationSeconds 0 when left out
    {"record-feature", "recordFeature(feature, outcome, durationSeconds = 0, diagnostic)",
     "diagnostic ? { feature: feature, outcome: outcome, durationSeconds: durationSeconds, diagnostic: diagnostic }"
     " : { feature: feature, outcome: outcome, durationSeconds: durationSeconds }",
     featurePayload, kEventRejected, handledBy<&BridgePorts::telemetry, recordFeature>},
    {"download-job", "downloadJob(jobId)", "{ jobId: jobId }", jobPayload, kDownloadRejected,
     handledBy<&BridgePorts::native, downloadJob>},
    {"pending-league-join", "pendingLeagueJoin()", kNoPayloadSent, noPayload, kNoRejection,
     handledBy<&BridgePorts::league, pendingLeagueJoin>},
    {"submit-league", "submitLeague(join, selectionTokens)", "{ join: join, selectionTokens: selectionTokens }",
     leaguePayload, kLeaguePassRejected, handledBy<&BridgePorts::league, submitLeague>},
    {"league-heartbeat", "leagueHeartbeat()", kNoPayloadSent, noPayload, kNoRejection,
     handledBy<&BridgePorts::league, leagueHeartbeat>},
    {"restart-application", "restartApplication()", kNoPayloadSent, noPayload, kNoRejection,
     handledBy<&BridgePorts::application, restartApplication>},
}};

}  // namespace

std::span<const RequestKind> requestKinds() { return kRequestKinds; }

}  // namespace vorlune::desktop::bridge
