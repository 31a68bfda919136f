/*
 * Parses the page's messages, routes each one to its request kind's handler with a Reply, and
 * turns answers into resolver calls posted to the main queue. A Reply holds the dispatcher only
 * weakly, so an answer that comes after the dispatcher is gone is dropped. Answers to automatic
 * League requests never reach the page; instead, the League port is told that they were answered.
 */
#include "desktop/bridge/dispatcher.h"

#include "desktop/host_error.h"
#include "localization/localization.h"

namespace vorlune::desktop::bridge {
namespace {

std::string textOf(const AnswerText& text) {
  // An empty key means the text is not localized, so the fallback is used as it is.
  if (text.key.empty()) return std::string(text.fallback);
  return localization::text(text.key, text.fallback);
}

// The failure sent in place of an answer that cannot be written; the texts are UTF-8 (the string
// tables are checked when read).
std::string unwritableText(const AnswerText& rejection) {
  // A kind with no rejection text falls back to the generic invalid-request description.
  if (rejection.fallback.empty()) return description(HostError::of(HostError::Kind::invalidBridgeRequest));
  return textOf(rejection);
}

}  // namespace

void Reply::operator()(bool success, json::Json payload) const {
  // Once the dispatcher is destroyed, lock yields null and the answer is silently dropped.
  if (auto dispatcher = dispatcher_.lock()) dispatcher->resolve(id_, success, std::move(payload), unwritable_);
}

void Reply::fail(const AnswerText& text) const { (*this)(false, textOf(text)); }

std::shared_ptr<Dispatcher> Dispatcher::create(DispatcherSetup setup) {
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(setup)));
}

Result<std::string, HostError> Dispatcher::userScript() const {
  auto directory = setup_.stateDirectory();
  if (!directory) return HostError::of(HostError::Kind::serviceLaunch);
  return hostApiScript(setup_.runtime, *directory);
}

void Dispatcher::receive(std::string_view body) {
  auto parsed = parseHostMessage(body);
  // A message that does not parse is dropped without any answer.
  if (!parsed) return;
  if (auto* rejection = std::get_if<Rejection>(&*parsed)) {
    // A message rejected during parsing is still answered under its id, as a failure carrying the
    // rejection text.
    return replyFor(rejection->id, rejection->text).fail(rejection->text);
  }
  const auto& request = std::get<HostRequest>(*parsed);
  request.kind->handle(setup_, replyFor(request.id, request.kind->rejection), request.payload);
}

std::optional<std::string> resolverCall(const std::string& id, bool success, const json::Json& payload) {
  try {
    // For id "a1", success true and payload {"x":1}, the call is
    // window.__vorluneNativeResolve("a1", true, {"x":1}); because the id is dumped as JSON, it is
    // quoted and escaped.
    return "window.__vorluneNativeResolve(" + json::Json(id).dump() + ", " + (success ? "true" : "false") + ", " +
           payload.dump() + ");";
  } catch (const json::Json::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}

void Dispatcher::resolve(const std::string& id, bool success, json::Json payload, const AnswerText& unwritable) {
  // Posted tasks hold only this weak pointer, so they never keep the dispatcher alive, and one
  // that runs after its destruction does nothing.
  std::weak_ptr<Dispatcher> self = weak_from_this();
  // For automatic League ids, success and payload are ignored: only the id is passed to the League
  // port, on the main queue.
  if (id.starts_with(kAutomaticLeaguePrefix)) {
    setup_.mainQueue->post([self, id] {
      auto dispatcher = self.lock();
      if (dispatcher && dispatcher->setup_.ports.league) dispatcher->setup_.ports.league->automaticRequestAnswered(id);
    });
    return;
  }
  auto call = resolverCall(id, success, payload);
  // If the payload cannot be written, the answer is retried as a failure with the rejection text.
  // If the id itself cannot be written, this also fails and nothing is sent.
  if (!call) call = resolverCall(id, false, unwritableText(unwritable));
  if (!call) return;
  setup_.mainQueue->post([self, call = std::move(*call)] {
    auto dispatcher = self.lock();
    if (dispatcher && dispatcher->setup_.page) dispatcher->setup_.page->evaluate(call);
  });
}

}  // namespace vorlune::desktop::bridge
