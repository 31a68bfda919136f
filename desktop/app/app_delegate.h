#pragma once
// The application's spine: the start-up road (predecessor, state directory, language, single
// instance, lease, swarm agent, desktop service, telemetry, window), League join link intake, the
// restart command and the shutdown in its order. Plain C++: the interface side (GTK) is behind
// `Interface`, the supervised programs behind their ports, so the rules are tested with fakes.
//
// Everything here runs on the main queue. Once quit begins, `terminating()` is true for good:
// completions, restarts, join links and the bridge drop their work, because the main loop keeps
// turning for as long as the shutdown takes and nothing may start a new instance or show an alert.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/app/join_link_socket.h"
#include "desktop/host_error.h"
#include "desktop/league/league_join.h"
#include "desktop/supervision/swarm_agent_connection.h"
#include "platform/files/directory.h"
#include "platform/files/descriptor_io.h"
#include "platform/files/unique_fd.h"
#include "platform/process/launcher.h"
#include "platform/queue/serial_queue.h"

namespace vorlune::desktop::app {

using supervision::SwarmAgentConnection;

// Why a start-up step failed: the text the fatal alert shows.
struct StartFailure {
  std::string text;
};

// The swarm agent's supervisor. The completion gets the connection, or none when the agent could
// not start (which start-up tolerates).
class SwarmPort {
 public:
  using Completion = std::function<void(std::optional<SwarmAgentConnection>)>;
  virtual ~SwarmPort() = default;
  virtual void start(const std::filesystem::path& stateDirectory, std::function<void()> recovery, Completion done) = 0;
  virtual void stop() = 0;
};

// The desktop service's supervisor: the base URL once ready, or the text of why not.
class ServicePort {
 public:
  using Completion = std::function<void(Result<std::string, StartFailure>)>;
  virtual ~ServicePort() = default;
  virtual void start(std::optional<SwarmAgentConnection> swarm, Completion done) = 0;
  virtual void stop() = 0;
};

// Telemetry, filled in by its own part of the application; start-up only creates, starts and stops it.
class Telemetry {
 public:
  virtual ~Telemetry() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void becameActive() = 0;
  virtual void resignedActive() = 0;
  virtual bool enabled() const = 0;
};
using TelemetryFactory =
    std::function<Result<std::unique_ptr<Telemetry>, StartFailure>(const std::filesystem::path& stateDirectory)>;

// The window, its alerts and the application object.
class Interface {
 public:
  virtual ~Interface() = default;
  // The fatal start-up alert; dismissing it calls AppDelegate::quit.
  virtual void showFatal(const std::string& informative) = 0;
  // Creates the desktop window on `baseURL`; the text of why not.
  virtual Result<void, StartFailure> createDesktop(const std::string& baseURL, Telemetry* telemetry,
                                                   std::optional<league::LeagueJoin> pendingJoin) = 0;
  virtual bool hasDesktop() const = 0;
  virtual void showDesktop() = 0;
  virtual void receiveLeagueJoin(const league::LeagueJoin& join) = 0;
  virtual bool isActive() const = 0;
  // Leaves the main loop (after the shutdown has run).
  virtual void exitLoop() = 0;
};

// Starts a program that outlives this process (the restart command); an error when it could not
// be started.
using StartDetached = std::function<platform::SystemStatus(const platform::LaunchSpec&)>;

struct AppPlaces {
  std::function<Result<platform::Directory, StartFailure>()> stateDirectory;
  std::function<void(const platform::Directory&)> configureLanguage;
  std::function<bool()> anotherInstanceRuns;
  std::filesystem::path executable;  // the bundle's main executable, started again by a restart
  pid_t ownPid = 0;
  // Called once as quit begins, before the shutdown sequence: ends the work that quitting makes
  // useless (the League's and the updates' requests), so none of it outlasts the shutdown.
  std::function<void()> quitting;
};

class AppDelegate {
 public:
  AppDelegate(AppPlaces places, SwarmPort& swarm, ServicePort& service, TelemetryFactory telemetry,
              Interface& interface, platform::SerialQueue& main, StartDetached startDetached);
  ~AppDelegate();

  // Start-up after menus and status item; `arguments` without argv[0]. Returns the exit status when
  // this process must leave at once (a join link handed to the running instance), else none.
  std::optional<int> launch(const std::vector<std::string>& arguments);
  // Runs the shutdown once and leaves the loop; later calls do nothing.
  void quit();
  bool terminating() const { return terminating_; }

  void openLinks(const std::vector<std::string>& links);
  void becameActive();
  void resignedActive();
  void reopen() { interface_.showDesktop(); }

  void restartAfterSwarmRecovery();
  // The page's restart request; `answer(success, failureText)` settles it, or is never called when
  // the request is dropped during quit.
  void restartApplication(std::function<void(bool, std::string)> answer);

 private:
  std::optional<int> prepare(const std::vector<std::string>& arguments);
  std::optional<int> refuseSecondInstance(const platform::Directory& state, const std::vector<std::string>& links,
                                          HostError error);
  void swarmStarted(std::optional<SwarmAgentConnection> connection);
  void serviceStarted(Result<std::string, StartFailure> result);
  Result<void, StartFailure> createTelemetryAndWindow(const std::string& baseURL);
  void fatal(const std::string& text);
  bool startRestartCommand();
  void terminateSoon();

  AppPlaces places_;
  SwarmPort& swarm_;
  ServicePort& service_;
  TelemetryFactory telemetryFactory_;
  Interface& interface_;
  platform::SerialQueue& main_;
  StartDetached startDetached_;

  std::unique_ptr<Telemetry> telemetry_;
  std::optional<league::LeagueJoin> pendingLeagueJoin_;
  bool restartScheduled_ = false;
  bool terminating_ = false;
  bool started_ = false;  // swarm and service were asked to start
  platform::UniqueFd stateLease_;
  std::optional<JoinLinkListener> linkListener_;
  std::optional<platform::Directory> linkFolder_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorlune::desktop::app
