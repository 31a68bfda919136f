#pragma once
// Telemetry behind the delegate's port. The window hands `bridgePort()` to the bridge dispatcher for
// the page's four telemetry requests.
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "desktop/app/app_delegate.h"
#include "desktop/telemetry/bridge_port.h"
#include "desktop/telemetry/telemetry.h"

namespace vorlune::desktop::app {

class TelemetryPort final : public Telemetry {
 public:
  explicit TelemetryPort(std::shared_ptr<telemetry::Telemetry> object) : object_(std::move(object)) {}
  void start() override { object_->start(); }
  void stop() override { object_->stop(); }
  void becameActive() override { object_->becameActive(); }
  void resignedActive() override { object_->becameInactive(); }
  bool enabled() const override { return object_->isEnabled(); }
  const std::shared_ptr<telemetry::Telemetry>& object() const { return object_; }
  std::shared_ptr<bridge::TelemetryPort> bridgePort() const { return std::make_shared<telemetry::BridgePort>(object_); }

 private:
  std::shared_ptr<telemetry::Telemetry> object_;
};

// Creates telemetry in the state directory with the environment given at that moment, and hands
// the object to `made` for the rest of the application; a failure is the fatal alert's text.
inline TelemetryFactory telemetryFactory(std::function<telemetry::Environment()> environment,
                                         std::function<void(std::shared_ptr<telemetry::Telemetry>)> made = nullptr) {
  return [environment = std::move(environment), made = std::move(made)](
             const std::filesystem::path& state) -> Result<std::unique_ptr<Telemetry>, StartFailure> {
    auto describe = [](const SystemError& error) {
      return StartFailure{error.operation + ": " + std::strerror(error.code)};
    };
    auto folder = platform::Directory::open(state.string(), platform::Ownership::privateToUser);
    if (!folder) return describe(folder.error());
    auto object = telemetry::Telemetry::create(std::move(*folder), environment());
    if (!object) return describe(object.error());
    if (made) made(*object);
    return std::unique_ptr<Telemetry>(std::make_unique<TelemetryPort>(std::move(*object)));
  };
}

}  // namespace vorlune::desktop::app
