/*
 * Builds the swarm agent supervisor for the running bundle and wraps it as the delegate's
 * SwarmPort. makeSwarmPort gives the supervisor two thread queues of its own, the main queue, the
 * HTTP client, the launcher, and a place derived from the bundle. The port forwards start and
 * stop, and it turns a failed start into no connection.
 */
#include "desktop/app/swarm_port.h"

#include "desktop/swarm/swarm_agent_controller.h"
#include "platform/folders/folders.h"
#include "platform/queue/thread_queue.h"

namespace vorlune::desktop::app {
namespace {

// A failed agent start is tolerated: the desktop service is then told there is no connection.
class SwarmControllerPort final : public SwarmPort {
 public:
  explicit SwarmControllerPort(std::shared_ptr<swarm::SwarmAgentController> controller)
      : controller_(std::move(controller)) {}
  ~SwarmControllerPort() override = default;

  void start(const std::filesystem::path& stateDirectory, std::function<void()> recovery, Completion done) override {
    controller_->start(stateDirectory, std::move(recovery), [done = std::move(done)](swarm::SwarmAgentResult result) {
      // A successful result hands on its connection. A failure becomes std::nullopt, so the caller
      // goes on without a swarm connection instead of failing.
      if (result) return done(std::move(*result));
      done(std::nullopt);
    });
  }
  void stop() override { controller_->stop(); }

 private:
  std::shared_ptr<swarm::SwarmAgentController> controller_;
};

swarm::SwarmAgentPlace placeOf(const platform::Bundle& bundle) {
  swarm::SwarmAgentPlace place;
  place.resources = bundle.resourceDirectory();
  // The version and build strings come from the bundle's info, as it is read here.
  place.appVersion = bundle.infoString("CFBundleShortVersionString");
  place.appBuild = bundle.infoString("CFBundleVersion");
  // Without a home the agent's shared folder cannot be placed; a relative path fails its checks.
  if (auto folders = platform::UserFolders::ofCurrentUser()) place.applicationSupport = folders->dataHome();
  return place;
}

}  // namespace

std::unique_ptr<SwarmPort> makeSwarmPort(const platform::Bundle& bundle, std::shared_ptr<platform::SerialQueue> main,
                                         std::shared_ptr<platform::HttpClient> http, platform::Launcher& launcher) {
  // The launcher is kept only as a pointer inside the seams, which is why it must outlive the
  // supervisor.
  swarm::SwarmAgentSeams seams{std::make_shared<platform::ThreadQueue>("app.vorlune.local.swarm-agent"),
                               std::make_shared<platform::ThreadQueue>("app.vorlune.local.swarm-diagnostics"),
                               std::move(main), std::move(http), &launcher};
  return std::make_unique<SwarmControllerPort>(swarm::SwarmAgentController::create(std::move(seams), placeOf(bundle)));
}

}  // namespace vorlune::desktop::app
