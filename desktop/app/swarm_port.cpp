#include "desktop/app/swarm_port.h"

namespace vorlune::desktop::app {
namespace {

// Until the swarm agent's supervisor joins, the agent counts as one that could not start, which
// start-up tolerates: the desktop service is told there is no connection.
class AbsentSwarm final : public SwarmPort {
 public:
  explicit AbsentSwarm(platform::SerialQueue& main) : main_(main) {}
  void start(const std::filesystem::path&, std::function<void()>, Completion done) override {
    main_.post([done = std::move(done)] { done(std::nullopt); });
  }
  void stop() override {}

 private:
  platform::SerialQueue& main_;
};

}  // namespace

std::unique_ptr<SwarmPort> makeSwarmPort(const platform::Bundle&, platform::SerialQueue& main,
                                         std::shared_ptr<platform::HttpClient>) {
  return std::make_unique<AbsentSwarm>(main);
}

}  // namespace vorlune::desktop::app
