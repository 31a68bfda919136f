#pragma once
// The page's four telemetry requests, answered through the dispatcher's answer function. Each takes
// the accepted host request message (its "type" and "id" beside the payload keys), applies the
// payload checks and answers exactly once: success with a JSON payload, or failure with one
// localized text.
#include <functional>
#include <memory>

#include "common/json/json.h"
#include "desktop/telemetry/telemetry.h"

namespace vorlune::desktop::telemetry {

// May be called from any queue: the deletion request answers from the network queue.
using Answer = std::function<void(bool success, json::Json payload)>;

// "telemetry-preference"
void answerTelemetryPreference(const Telemetry& telemetry, const Answer& answer);
// "set-telemetry-preference": "enabled" must be a Boolean.
void answerSetTelemetryPreference(Telemetry& telemetry, const json::Json& message, const Answer& answer);
// "delete-telemetry-history": answered once the endpoint has answered (or the request failed).
void answerDeleteTelemetryHistory(const std::shared_ptr<Telemetry>& telemetry, Answer answer);
// "record-feature": "feature" and "outcome" texts, "durationSeconds" an integral number,
// "diagnostic" absent or an object.
void answerRecordFeature(Telemetry& telemetry, const json::Json& message, const Answer& answer);

}  // namespace vorlune::desktop::telemetry
