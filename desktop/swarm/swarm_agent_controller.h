#pragma once
// The swarm agent's supervisor: launches the agent from the application bundle, hands it its token
// on standard input, accepts its readiness line and token file, polls its health while it is ready,
// relaunches and restarts it within a budget, tells the application when a relaunch needs the
// application restarted, and at quit releases the product's claim and lets the agent go.
//
// Every field belongs to the control queue; deferred work holds the controller weakly and
// re-checks the launch number and flags when it runs, so stale or late work changes nothing.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/supervision/swarm_agent_connection.h"
#include "desktop/swarm/agent_process.h"
#include "desktop/swarm/handshake.h"
#include "desktop/swarm/swarm_agent_error.h"
#include "platform/http/http_client.h"
#include "platform/process/launcher.h"
#include "platform/queue/serial_queue.h"

namespace vorlune::desktop::swarm {

using supervision::SwarmAgentConnection;
using SwarmAgentResult = Result<SwarmAgentConnection, SwarmAgentError>;

// What the controller runs on. Shared, so that work still in flight after the controller's owner
// let go finds its queues alive.
struct SwarmAgentSeams {
  std::shared_ptr<platform::SerialQueue> control;      // "app.vorlune.local.swarm-agent"
  std::shared_ptr<platform::SerialQueue> diagnostics;  // "app.vorlune.local.swarm-diagnostics"
  std::shared_ptr<platform::SerialQueue> main;         // first result and recovery handler
  std::shared_ptr<platform::HttpClient> http;          // health checks and the product release
  platform::Launcher* launcher = nullptr;              // lives for the whole program
};

// What the start reads of the application bundle and the user's folders.
struct SwarmAgentPlace {
  std::optional<std::filesystem::path> resources;  // the bundle's resource folder, none when it has none
  std::optional<std::string> appVersion;           // CFBundleShortVersionString
  std::optional<std::string> appBuild;             // CFBundleVersion
  std::filesystem::path applicationSupport;        // the user's Application Support folder
};

inline constexpr int kRestartBudget = 5;
inline constexpr std::string_view kAgentPath = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::string_view kProductRelease =
    "{\"format\":\"vorlune-swarm-product-release\",\"product\":\"ai\",\"version\":1}\n";

class SwarmAgentController : public std::enable_shared_from_this<SwarmAgentController> {
 public:
  using Completion = std::function<void(SwarmAgentResult)>;
  using RecoveryHandler = std::function<void()>;

  // What the controller holds, for tests; read on the control queue.
  struct Snapshot {
    std::int64_t generation = 0;
    std::int64_t restartAttempts = 0;
    bool ready = false;
    bool launchPending = false;
    bool ownsRuntime = false;
    bool restartScheduled = false;
    bool healthCheckScheduled = false;
    bool stopping = false;
    bool firstResultPending = false;
    std::string token;
    std::optional<SwarmAgentConnection> connection;
    std::optional<pid_t> process;
  };

  static std::shared_ptr<SwarmAgentController> create(SwarmAgentSeams seams, SwarmAgentPlace place);

  // Returns at once; the start runs on the control queue. `completion` gets the first result once,
  // on the main queue; `recoveryHandler` runs on the main queue when a relaunch accepted after the
  // first result brought a different connection (the application restarts to hand it on).
  void start(std::filesystem::path stateDirectory, RecoveryHandler recoveryHandler, Completion completion);
  // Releases the product's claim on a ready agent (at most about 2 s on the calling thread), closes
  // the agent's standard input and forgets every secret; the agent is neither signalled nor waited
  // for. Afterwards nothing launches, restarts, checks or reports. Never call it on the control queue.
  void stop();

  Snapshot snapshot() const;

  SwarmAgentController(SwarmAgentSeams seams, SwarmAgentPlace place);

 private:
  using Weak = std::weak_ptr<SwarmAgentController>;

  // Start and launch.
  void startOnControl(const std::filesystem::path& stateDirectory);
  Result<std::filesystem::path, SwarmAgentError> prepareLocations(const std::filesystem::path& stateDirectory);
  void launch(std::optional<std::int64_t> requestedPort);
  platform::LaunchSpec launchSpec(std::optional<std::int64_t> requestedPort) const;
  void watchOutputs(AgentProcess& process, std::int64_t generation);
  void acceptHandshake(Result<SwarmAgentHandshake, SwarmAgentHostError> handshake, std::int64_t generation);
  Result<SwarmAgentConnection, SwarmAgentError> checkAccepted(const SwarmAgentHandshake& handshake);
  void finishInitial(SwarmAgentResult result);

  // Failures, restarts and health.
  void handleLaunchFailure(SwarmAgentError error, std::int64_t generation);
  void processEnded(std::int64_t generation, const AgentProcess* ended);
  void scheduleRestart();
  void restartWhenLauncherExited(std::int64_t generation, std::optional<std::int64_t> requestedPort,
                                 platform::TimePoint deadline);
  void scheduleHealthCheck();
  void runHealthCheck();
  void healthAnswered(bool healthy, const SwarmAgentConnection& checked);

  // Stop.
  void releaseProduct(const SwarmAgentConnection& connection);
  void clearSecrets();
  void onControlAndWait(const std::function<void()>& work);
  void later(platform::Duration delay, std::function<void(SwarmAgentController&)> work);

  const SwarmAgentSeams seams_;
  const SwarmAgentPlace place_;

  std::shared_ptr<AgentProcess> process_;
  platform::UniqueFd input_;
  std::optional<std::filesystem::path> executable_;
  std::optional<std::filesystem::path> database_;
  std::optional<std::filesystem::path> sharedRoot_;
  std::optional<std::filesystem::path> catalog_;
  std::optional<std::filesystem::path> catalogPublisher_;
  std::optional<std::filesystem::path> contentBindingManifest_;
  std::string appVersion_;
  std::string appBuild_;
  std::string token_;
  std::optional<SwarmAgentConnection> connection_;
  std::int64_t generation_ = 0;
  std::int64_t restartAttempts_ = 0;
  bool restartScheduled_ = false;
  bool stopping_ = false;
  bool ready_ = false;
  bool launchPending_ = false;
  bool ownsRuntime_ = false;
  std::optional<std::filesystem::path> diagnosticLog_;
  bool healthCheckScheduled_ = false;
  Completion initialCompletion_;
  RecoveryHandler recoveryHandler_;
  // Set by stop on its own thread; the recovery handler, queued on the main queue, reads it there.
  std::atomic<bool> released_ = false;
};

}  // namespace vorlune::desktop::swarm
