/*
 * Adapts the service controller to the delegate's ServicePort, forwarding start and stop and
 * turning a start result into either the started string or a StartFailure.
 */
#pragma once
// The desktop service's supervisor behind the delegate's port.
#include "desktop/app/app_delegate.h"
#include "desktop/service/service_controller.h"

namespace vorlune::desktop::app {

class ServiceControllerPort final : public ServicePort {
 public:
  explicit ServiceControllerPort(service::ServiceController& controller) : controller_(controller) {}
  void start(std::optional<SwarmAgentConnection> swarm, Completion done) override {
    controller_.start(std::move(swarm), [done = std::move(done)](Result<std::string, service::ServiceError> result) {
      // On failure the caller gets only the description text of the service error, not the error
      // value.
      if (result) return done(std::move(*result));
      done(StartFailure{service::describe(result.error())});
    });
  }
  void stop() override { controller_.stop(); }

 private:
  service::ServiceController& controller_;
};

}  // namespace vorlune::desktop::app
