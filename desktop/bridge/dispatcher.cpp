#include "desktop/bridge/dispatcher.h"

#include "desktop/interface_language.h"
#include "localization/localization.h"

namespace vorlune::desktop::bridge {
namespace {

constexpr std::string_view kLocaleSaveFailed = "APP_LOCALE_SAVE_FAILED";
constexpr AnswerText kTelemetryNotSaved{"bridge.telemetryPreferenceNotSaved",
                                        "The telemetry preference could not be saved."};
constexpr AnswerText kHistoryNotDeleted{"bridge.analyticsHistoryNotDeleted", "Analytics history could not be deleted."};
constexpr AnswerText kEventNotAccepted{"bridge.productEventNotAccepted", "The anonymous product event was rejected."};
constexpr AnswerText kLeaguePassRejected{"bridge.leaguePassRejected", "The League pass was rejected."};

std::string textOf(const AnswerText& text) {
  if (text.key.empty()) return std::string(text.fallback);
  return localization::text(text.key, text.fallback);
}

}  // namespace

void Reply::operator()(bool success, json::Json payload) const {
  if (auto dispatcher = dispatcher_.lock()) dispatcher->resolve(id_, success, std::move(payload));
}

void Reply::fail(const AnswerText& text) const { (*this)(false, textOf(text)); }

std::shared_ptr<Dispatcher> Dispatcher::create(Setup setup) {
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(setup)));
}

Result<std::string, HostError> Dispatcher::userScript() const {
  auto directory = setup_.stateDirectory();
  if (!directory) return HostError::of(HostError::Kind::serviceLaunch);
  return hostApiScript(setup_.runtime, *directory);
}

void Dispatcher::receive(std::string_view body) {
  auto parsed = parseHostMessage(body);
  if (!parsed) return;
  if (auto* rejection = std::get_if<Rejection>(&*parsed)) {
    replyFor(rejection->id).fail(rejection->text);
    return;
  }
  dispatch(std::get<HostRequest>(*parsed));
}

void Dispatcher::dispatch(const HostRequest& request) {
  const Reply reply = replyFor(request.id);
  const BridgePorts& ports = setup_.ports;
  switch (request.type) {
    case RequestType::setAppLocale:
      return changeLanguage(reply, std::get<SetAppLocale>(request.payload).locale);
    case RequestType::selectFolder:
      if (ports.native) ports.native->selectFolder(reply);
      return;
    case RequestType::checkForUpdates:
      if (ports.updates) ports.updates->checkForUpdates(reply);
      return;
    case RequestType::installUpdate:
      if (ports.updates) ports.updates->installUpdate(reply);
      return;
    case RequestType::telemetryPreference:
      if (ports.telemetry) reply(true, ports.telemetry->preferencePayload(false));
      return;
    case RequestType::setTelemetryPreference:
      if (!ports.telemetry) return;
      if (auto payload = ports.telemetry->setEnabled(std::get<SetTelemetryEnabled>(request.payload).enabled)) {
        reply(true, std::move(*payload));
      } else {
        reply.fail(kTelemetryNotSaved);
      }
      return;
    case RequestType::deleteTelemetryHistory:
      return deleteTelemetryHistory(reply);
    case RequestType::recordFeature:
      return recordFeature(reply, std::get<RecordFeature>(request.payload));
    case RequestType::pendingLeagueJoin:
      if (ports.league) reply(true, ports.league->pendingJoinPayload());
      return;
    case RequestType::submitLeague:
      return submitLeague(reply, std::get<SubmitLeague>(request.payload));
    case RequestType::leagueHeartbeat:
      if (ports.league) ports.league->heartbeat(reply);
      return;
    case RequestType::restartApplication:
      if (ports.application) ports.application->restartApplication(reply);
      return;
    case RequestType::downloadJob:
      if (ports.native) ports.native->downloadJob(reply, std::get<DownloadJob>(request.payload).jobId);
      return;
  }
}

// The new script is built before the language is saved, so a failed build leaves the saved
// language as it was and the answer tells the truth.
void Dispatcher::changeLanguage(const Reply& reply, const std::string& locale) {
  const auto language = localization::fromCode(locale);
  auto directory = setup_.stateDirectory();
  if (!language || !directory) return reply(false, kLocaleSaveFailed);
  auto script = hostApiScript(setup_.runtime, *language);
  if (!script) return reply(false, kLocaleSaveFailed);
  if (!saveInterfaceLanguage(locale, *directory)) return reply(false, kLocaleSaveFailed);
  if (setup_.page) setup_.page->replaceUserScript(*script);
  reply(true, json::Json{{"locale", locale}});
}

void Dispatcher::recordFeature(const Reply& reply, const RecordFeature& event) {
  if (!setup_.ports.telemetry) return;
  setup_.ports.telemetry->recordFeature(event, [reply](bool accepted) {
    if (accepted) {
      reply(true, nullptr);
    } else {
      reply.fail(kEventNotAccepted);
    }
  });
}

void Dispatcher::deleteTelemetryHistory(const Reply& reply) {
  if (!setup_.ports.telemetry) return;
  std::weak_ptr<TelemetryPort> telemetry = setup_.ports.telemetry;
  setup_.ports.telemetry->deleteHistory([reply, telemetry](bool deleted) {
    auto owner = telemetry.lock();
    if (!owner) return;
    if (deleted) {
      reply(true, owner->preferencePayload(true));
    } else {
      reply.fail(kHistoryNotDeleted);
    }
  });
}

void Dispatcher::submitLeague(const Reply& reply, const SubmitLeague& submission) {
  if (!setup_.ports.league) return;
  if (!setup_.ports.league->isPendingPass(submission.join)) return reply.fail(kLeaguePassRejected);
  setup_.ports.league->measureLeague(reply, submission.selectionTokens);
}

std::optional<std::string> resolverCall(const std::string& id, bool success, const json::Json& payload) {
  try {
    return "window.__vorluneNativeResolve(" + json::Json(id).dump() + ", " + (success ? "true" : "false") + ", " +
           payload.dump() + ");";
  } catch (const json::Json::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}

void Dispatcher::resolve(const std::string& id, bool success, json::Json payload) {
  std::weak_ptr<Dispatcher> self = weak_from_this();
  if (id.starts_with(kAutomaticLeaguePrefix)) {
    setup_.mainQueue->post([self, id] {
      auto dispatcher = self.lock();
      if (dispatcher && dispatcher->setup_.ports.league) dispatcher->setup_.ports.league->automaticRequestAnswered(id);
    });
    return;
  }
  auto call = resolverCall(id, success, payload);
  if (!call) return;
  setup_.mainQueue->post([self, call = std::move(*call)] {
    auto dispatcher = self.lock();
    if (dispatcher && dispatcher->setup_.page) dispatcher->setup_.page->evaluate(call);
  });
}

}  // namespace vorlune::desktop::bridge
