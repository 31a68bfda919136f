#pragma once
// ServiceController starts the private desktop service once per run, hands it its session token
// and the swarm connection on standard input, reads its one-line handshake, waits until its
// health endpoint answers, keeps its standard error in a capped log, and stops it at quit.
// Nothing watches the service once it is ready, and it is never restarted.
//
// The program must ignore SIGPIPE: the service may close its standard input early.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "common/result.h"
#include "desktop/host_error.h"
#include "desktop/service/swarm_connection_document.h"
#include "desktop/supervision/swarm_agent_connection.h"
#include "platform/http/http_client.h"
#include "platform/process/launcher.h"
#include "platform/queue/clock.h"
#include "platform/queue/serial_queue.h"
#include "platform/queue/thread_queue.h"

namespace vorlune::desktop::service {

class ServiceProcess;

// A failed start: the application's own error, or the system's (state directory, installation
// identifier, launch, standard input).
using ServiceError = std::variant<HostError, SystemError>;
// The text the fatal alert shows.
std::string describe(const ServiceError& error);

// Where the controller gets what it passes on; the application wires the state directory,
// resource folder and installation identifier of its ground, tests their own.
struct ServiceSources {
  std::function<Result<std::filesystem::path, HostError>()> resourceDirectory;
  std::function<Result<std::filesystem::path, SystemError>()> stateDirectory;
  std::function<Result<std::string, SystemError>(const std::filesystem::path& stateDirectory)> installationIdentifier;
  std::function<std::optional<std::string>()> secureToken;
  BundleInfo bundleInfo;
  // The application's own environment, read for the few variables passed on.
  std::function<std::optional<std::string>(std::string_view name)> environment;
};

// The waits of the supervision. Tests shorten them; the application keeps these.
struct ServiceTimings {
  platform::Duration handshakeLimit = std::chrono::seconds(30);
  int healthAttempts = 80;
  platform::Duration healthTimeout = std::chrono::seconds(1);
  platform::Duration healthInterval = std::chrono::milliseconds(50);
  platform::Duration shutdownRequestTimeout = std::chrono::seconds(2);
  platform::Duration exitWait = std::chrono::seconds(70);
  platform::Duration termWait = std::chrono::seconds(1);
  platform::Duration waitSlice = std::chrono::milliseconds(50);
};

// The build's publication time, passed as "--build-published-at".
inline constexpr std::string_view kBuildPublishedAt = "2026-11-11T18:34:05Z";

class ServiceController {
 public:
  // The base URL ("http://127.0.0.1:PORT") once the service is ready, or why it is not.
  using Completion = std::function<void(Result<std::string, ServiceError>)>;
  // Lets the main loop turn for at most `slice` while stop waits (the application iterates its
  // GLib main context). By default stop just waits for the child.
  using Pump = std::function<void(platform::Duration slice)>;

  struct Options {
    ServiceTimings timings;
    const platform::Clock* clock = &platform::SteadyClock::instance();  // what stop's waits are measured on
    Pump pump;
  };

  // `main` is where completions are delivered; `http` carries the health and shutdown requests;
  // `launcher` starts the service.
  ServiceController(ServiceSources sources, platform::SerialQueue& main, platform::HttpClient& http,
                    platform::Launcher& launcher, Options options);
  ServiceController(ServiceSources sources, platform::SerialQueue& main, platform::HttpClient& http,
                    platform::Launcher& launcher);
  // Kills a service that still runs (stop was not called) and joins the readers.
  ~ServiceController();
  ServiceController(const ServiceController&) = delete;
  ServiceController& operator=(const ServiceController&) = delete;

  // Called once, on the main thread. Failures before the handshake reader starts call the
  // completion at once on the calling thread; every later result arrives on `main`.
  void start(std::optional<supervision::SwarmAgentConnection> swarm, Completion completion);
  // Asks the service to shut down (only after an accepted handshake), waits for it, then sends
  // SIGTERM and finally SIGKILL; clears the secrets on every path.
  void stop();

  // Read by the window, the bridge and the League: copies, safe from any thread.
  std::string token() const;
  std::optional<std::string> baseURL() const;
  std::string installationID() const;
  std::optional<std::filesystem::path> deviceSigner() const;

 private:
  struct Paths;
  Result<void, ServiceError> launch(const std::optional<supervision::SwarmAgentConnection>& swarm);
  Result<Paths, ServiceError> checkResources();
  Result<void, ServiceError> prepareSecrets(const Paths& paths);
  std::vector<std::string> environmentFor(const std::filesystem::path& stateDirectory,
                                          const std::optional<supervision::SwarmAgentConnection>& swarm) const;
  Result<void, ServiceError> sendInput(const std::optional<supervision::SwarmAgentConnection>& swarm);
  void drainErrors(const std::filesystem::path& stateDirectory);
  void readHandshake(Completion completion);
  void waitUntilReady(std::string url, int attempts, Completion completion);
  void requestNativeShutdown();
  void waitWhileRunning(platform::Duration limit);
  void deliver(Completion completion, Result<std::string, ServiceError> result);
  void clearSecrets();

  ServiceSources sources_;
  platform::SerialQueue& main_;
  platform::HttpClient& http_;
  platform::Launcher& launcher_;
  Options options_;

  mutable std::mutex mutex_;  // guards the four fields below, read from other threads
  std::string token_;
  std::optional<std::string> baseURL_;
  std::string installationID_;
  std::optional<std::filesystem::path> deviceSigner_;

  std::unique_ptr<ServiceProcess> process_;
  std::optional<std::filesystem::path> stateDirectory_;
  std::thread outputReader_;
  std::thread errorReader_;
  // Declared last: destroyed first, before the state their tasks touch.
  platform::ThreadQueue diagnosticsQueue_{"app.vorlune.local.service-diagnostics"};
  platform::ThreadQueue healthQueue_{"app.vorlune.local.service-health"};
};

}  // namespace vorlune::desktop::service
