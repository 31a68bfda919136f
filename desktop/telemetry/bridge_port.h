#pragma once
// The page's telemetry requests as the bridge hands them over, after its own payload checks.
#include <functional>
#include <memory>
#include <optional>

#include "desktop/bridge/ports.h"
#include "desktop/telemetry/telemetry.h"

namespace vorlune::desktop::telemetry {

class BridgePort final : public bridge::TelemetryPort {
 public:
  explicit BridgePort(std::shared_ptr<Telemetry> telemetry) : telemetry_(std::move(telemetry)) {}

  json::Json preferencePayload(bool deletionRequested) override;
  // None when the switch could not be saved (it keeps the new value for this run).
  std::optional<json::Json> setEnabled(bool enabled) override;
  // Completes on the network queue once the endpoint answered or the request failed.
  void deleteHistory(std::function<void(bool deleted)> completion) override;
  // Completes at once: false when the event is outside the allow-lists.
  void recordFeature(const bridge::RecordFeature& event, std::function<void(bool accepted)> completion) override;

 private:
  std::shared_ptr<Telemetry> telemetry_;
};

}  // namespace vorlune::desktop::telemetry
