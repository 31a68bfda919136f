/*
 * Checks the shape of the page's telemetry messages, turns them into Telemetry calls and answers
 * each one with either a payload or a single localized failure text. The helpers read members
 * without throwing and accept whole JSON numbers of any representation. Only the deletion request
 * answers later, from its network completion, through a weak reference.
 */
#include "desktop/telemetry/bridge_requests.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "localization/localization.h"

namespace vorlune::desktop::telemetry {
namespace {

using json::Json;

Json text(std::string_view key, std::string_view fallback) { return localization::text(key, fallback); }

Json preferenceRejected() { return text("bridge.telemetryPreferenceRejected", "The telemetry preference was rejected."); }
Json preferenceNotSaved() {
  return text("bridge.telemetryPreferenceNotSaved", "The telemetry preference could not be saved.");
}
Json historyNotDeleted() { return text("bridge.analyticsHistoryNotDeleted", "Analytics history could not be deleted."); }
Json eventRejected() { return text("bridge.productEventRejected", "The anonymous product event was rejected."); }
// Same English fallback as eventRejected but a separate key, distinguishing an allow-list refusal
// from a malformed message.
Json eventNotAccepted() { return text("bridge.productEventNotAccepted", "The anonymous product event was rejected."); }

// A JavaScript number without a fraction, within the 64-bit range; the page's numbers may arrive
// as floating point even when whole.
std::optional<std::int64_t> integralNumber(const Json& value) {
  // JSON integers report is_number_integer whether signed or unsigned, so unsigned values are
  // excluded here and range-checked below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Unsigned values above INT64_MAX would wrap when cast, so they are refused.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  // Floats must be finite and whole, within ±9.2e18, which is inside the int64 range so the cast
  // cannot overflow: 12.0 gives 12, while 12.5 and 1e19 are refused.
  if (!std::isfinite(number) || std::trunc(number) != number || number < -9.2e18 || number > 9.2e18) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(number);
}

// Yields null rather than throwing when the message is not an object or lacks the key.
const Json* member(const Json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  const auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

}  // namespace

void answerTelemetryPreference(const Telemetry& telemetry, const Answer& answer) {
  answer(true, telemetry.preferencePayload(false));
}

void answerSetTelemetryPreference(Telemetry& telemetry, const Json& message, const Answer& answer) {
  const Json* enabled = member(message, "enabled");
  // Returning the answer call both answers and ends the function, so exactly one answer is sent.
  if (!enabled || !enabled->is_boolean()) return answer(false, preferenceRejected());
  auto payload = telemetry.setEnabled(enabled->get<bool>());
  if (!payload) return answer(false, preferenceNotSaved());
  answer(true, std::move(*payload));
}

void answerDeleteTelemetryHistory(const std::shared_ptr<Telemetry>& telemetry, Answer answer) {
  std::weak_ptr<Telemetry> weak = telemetry;
  // The completion runs on the network queue and holds only a weak reference; if the Telemetry is
  // gone by then, the page gets the failure text.
  telemetry->deleteHistory([weak, answer = std::move(answer)](bool accepted) {
    auto self = weak.lock();
    if (!accepted || !self) return answer(false, historyNotDeleted());
    // Success reports deletion_requested as true in the refreshed preference object.
    answer(true, self->preferencePayload(true));
  });
}

void answerRecordFeature(Telemetry& telemetry, const Json& message, const Answer& answer) {
  const Json* feature = member(message, "feature");
  const Json* outcome = member(message, "outcome");
  const Json* duration = member(message, "durationSeconds");
  const Json* diagnostic = member(message, "diagnostic");
  // A missing durationSeconds is treated like a non-integral one. Negative values pass this check;
  // Telemetry::recordFeature accepts them but sends nothing.
  const auto seconds = duration ? integralNumber(*duration) : std::nullopt;
  if (!feature || !feature->is_string() || !outcome || !outcome->is_string() || !seconds ||
      (diagnostic && !diagnostic->is_object())) {
    return answer(false, eventRejected());
  }
  // The diagnostic is copied so Telemetry gets its own optional value.
  const std::optional<Json> given = diagnostic ? std::optional<Json>(*diagnostic) : std::nullopt;
  if (!telemetry.recordFeature(feature->get<std::string>(), outcome->get<std::string>(), *seconds, given)) {
    return answer(false, eventNotAccepted());
  }
  // Success carries a null payload: the page learns only that the event was accepted.
  answer(true, nullptr);
}

}  // namespace vorlune::desktop::telemetry
