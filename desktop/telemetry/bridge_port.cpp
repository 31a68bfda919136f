/*
 * Adapts the bridge's TelemetryPort onto a shared Telemetry by forwarding each call; recordFeature
 * unpacks the bridge's event fields and calls its completion synchronously with the allow-list
 * verdict.
 */
#include "desktop/telemetry/bridge_port.h"

#include <utility>

namespace vorlune::desktop::telemetry {

json::Json BridgePort::preferencePayload(bool deletionRequested) {
  return telemetry_->preferencePayload(deletionRequested);
}

std::optional<json::Json> BridgePort::setEnabled(bool enabled) {
  auto payload = telemetry_->setEnabled(enabled);
  // The SystemError from a failed save is dropped here, so the bridge learns only that saving
  // failed.
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

void BridgePort::deleteHistory(std::function<void(bool deleted)> completion) {
  telemetry_->deleteHistory(std::move(completion));
}

void BridgePort::recordFeature(const bridge::RecordFeature& event, std::function<void(bool accepted)> completion) {
  completion(telemetry_->recordFeature(event.feature, event.outcome, event.durationSeconds, event.diagnostic));
}

}  // namespace vorlune::desktop::telemetry
