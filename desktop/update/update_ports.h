#pragma once
// The update client behind the bridge's update port, and the application's telemetry behind the
// client's telemetry seam.
#include <memory>
#include <utility>

#include "desktop/bridge/ports.h"
#include "desktop/telemetry/telemetry.h"
#include "desktop/update/update_client.h"

namespace vorlune::desktop::update {

class TelemetryUpdateSink final : public UpdateTelemetry {
 public:
  explicit TelemetryUpdateSink(std::shared_ptr<telemetry::Telemetry> telemetry) : telemetry_(std::move(telemetry)) {}
  void recordUpdate(UpdateEvent event, UpdateOutcome outcome, int durationSeconds) override {
    telemetry_->recordUpdate(wireName(event), wireName(outcome), durationSeconds);
  }

 private:
  std::shared_ptr<telemetry::Telemetry> telemetry_;
};

// Answers "check-for-updates" and "install-update"; the client is held weakly like every deferred
// callback, so requests arriving after it is gone stay unanswered.
class UpdateBridgePort final : public bridge::UpdatePort {
 public:
  explicit UpdateBridgePort(std::weak_ptr<UpdateClient> client) : client_(std::move(client)) {}
  void checkForUpdates(bridge::Reply reply) override {
    if (auto client = client_.lock()) client->checkForUpdates(relay(std::move(reply)));
  }
  void installUpdate(bridge::Reply reply) override {
    if (auto client = client_.lock()) client->installUpdate(relay(std::move(reply)));
  }

 private:
  static Answer relay(bridge::Reply reply) {
    return [reply = std::move(reply)](bool success, json::Json payload) { reply(success, std::move(payload)); };
  }
  std::weak_ptr<UpdateClient> client_;
};

}  // namespace vorlune::desktop::update
