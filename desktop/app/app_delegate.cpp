#include "desktop/app/app_delegate.h"

#include <chrono>
#include <memory>

#include "desktop/app/restart_parent.h"
#include "desktop/app/state_lease.h"
#include "localization/localization.h"

namespace vorlune::desktop::app {
namespace {

constexpr auto kTerminateDelay = std::chrono::milliseconds(250);

}  // namespace

AppDelegate::AppDelegate(AppPlaces places, SwarmPort& swarm, ServicePort& service, TelemetryFactory telemetry,
                         Interface& interface, platform::SerialQueue& main, StartDetached startDetached)
    : places_(std::move(places)),
      swarm_(swarm),
      service_(service),
      telemetryFactory_(std::move(telemetry)),
      interface_(interface),
      main_(main),
      startDetached_(std::move(startDetached)) {}

AppDelegate::~AppDelegate() { *alive_ = false; }

std::optional<int> AppDelegate::launch(const std::vector<std::string>& arguments) {
  auto leave = prepare(arguments);
  if (leave || terminating_ || !stateLease_.valid()) return leave;
  auto state = places_.stateDirectory();
  if (!state) {
    fatal(state.error().text);
    return std::nullopt;
  }
  started_ = true;
  std::weak_ptr<bool> alive = alive_;
  swarm_.start(
      state->path(),
      [this, alive] {
        if (alive.lock()) restartAfterSwarmRecovery();
      },
      [this, alive](std::optional<SwarmAgentConnection> connection) {
        if (alive.lock()) swarmStarted(std::move(connection));
      });
  return std::nullopt;
}

// Predecessor, state directory, language, single instance, lease and the link socket. A failure
// shows the fatal alert and leaves the rest of start-up undone.
std::optional<int> AppDelegate::prepare(const std::vector<std::string>& arguments) {
  auto predecessor = restartParent(arguments, places_.ownPid);
  if (!predecessor || (*predecessor && !waitForPredecessor(**predecessor))) {
    fatal(description(HostError::of(HostError::Kind::alreadyRunning)));
    return std::nullopt;
  }
  auto state = places_.stateDirectory();
  if (!state) {
    fatal(state.error().text);
    return std::nullopt;
  }
  places_.configureLanguage(*state);
  const auto links = linkArguments(arguments);
  if (places_.anotherInstanceRuns()) {
    return refuseSecondInstance(*state, links, HostError::of(HostError::Kind::alreadyRunning));
  }
  auto lease = acquireStateLease(*state);
  if (!lease) return refuseSecondInstance(*state, links, lease.error());
  stateLease_ = std::move(*lease);
  std::weak_ptr<bool> alive = alive_;
  if (auto listener = JoinLinkListener::listen(*state, main_, [this, alive](std::vector<std::string> handedOver) {
        if (alive.lock()) openLinks(handedOver);
      })) {
    linkListener_ = std::move(*listener);
    linkFolder_ = std::move(*state);
  }
  openLinks(links);
  return std::nullopt;
}

// A second instance opened with join links hands them to the running one and leaves quietly;
// without links (or when the hand-over fails) it shows why it cannot run.
std::optional<int> AppDelegate::refuseSecondInstance(const platform::Directory& state,
                                                     const std::vector<std::string>& links, HostError error) {
  if (error.kind == HostError::Kind::alreadyRunning && !links.empty() && forwardJoinLinks(state, links)) return 0;
  fatal(description(error));
  return std::nullopt;
}

void AppDelegate::swarmStarted(std::optional<SwarmAgentConnection> connection) {
  if (terminating_) return;
  std::weak_ptr<bool> alive = alive_;
  service_.start(std::move(connection), [this, alive](Result<std::string, StartFailure> result) {
    if (alive.lock()) serviceStarted(std::move(result));
  });
}

void AppDelegate::serviceStarted(Result<std::string, StartFailure> result) {
  if (terminating_) return;
  if (!result) return fatal(result.error().text);
  if (auto created = createTelemetryAndWindow(*result); !created) return fatal(created.error().text);
  if (telemetry_) {
    telemetry_->start();
    if (interface_.isActive()) telemetry_->becameActive();
  }
  interface_.showDesktop();
}

Result<void, StartFailure> AppDelegate::createTelemetryAndWindow(const std::string& baseURL) {
  VORLUNE_ASSIGN_OR_RETURN(platform::Directory state, places_.stateDirectory());
  if (telemetryFactory_) {
    VORLUNE_ASSIGN_OR_RETURN(telemetry_, telemetryFactory_(state.path()));
  }
  return interface_.createDesktop(baseURL, telemetry_.get(), pendingLeagueJoin_);
}

void AppDelegate::fatal(const std::string& text) {
  if (terminating_) return;
  interface_.showFatal(text);
}

// The owner's early cancellations, then telemetry, the desktop service, the swarm agent, the link
// socket, the lease: in this order.
void AppDelegate::quit() {
  if (terminating_) return;
  terminating_ = true;
  if (places_.quitting) places_.quitting();
  if (telemetry_) telemetry_->stop();
  if (started_) {
    service_.stop();
    swarm_.stop();
  }
  if (linkListener_) {
    linkListener_.reset();
    if (linkFolder_) (void)linkFolder_->remove(kJoinLinkSocket);
  }
  releaseStateLease(stateLease_);
  interface_.exitLoop();
}

void AppDelegate::openLinks(const std::vector<std::string>& links) {
  if (terminating_) return;
  std::optional<league::LeagueJoin> last;
  for (const auto& link : links) {
    if (auto join = league::parseLeagueURL(link)) last = std::move(join);
  }
  if (!last) return;
  pendingLeagueJoin_ = *last;
  if (interface_.hasDesktop()) interface_.receiveLeagueJoin(*last);
}

void AppDelegate::becameActive() {
  if (telemetry_ && !terminating_) telemetry_->becameActive();
}

void AppDelegate::resignedActive() {
  if (telemetry_ && !terminating_) telemetry_->resignedActive();
}

// The restarts share one guard: once a restart is under way, or quit has begun, no second
// instance is started.
void AppDelegate::restartAfterSwarmRecovery() {
  if (terminating_ || restartScheduled_) return;
  restartScheduled_ = true;
  if (!startRestartCommand()) {
    restartScheduled_ = false;
    return;
  }
  terminateSoon();
}

void AppDelegate::restartApplication(std::function<void(bool, std::string)> answer) {
  if (terminating_) return;
  if (restartScheduled_) return answer(true, {});
  restartScheduled_ = true;
  if (!startRestartCommand()) {
    restartScheduled_ = false;
    return answer(false, localization::text("restart.failed", "Vorlune AI could not restart automatically."));
  }
  answer(true, {});
  terminateSoon();
}

// The bundle's executable again, in a session of its own and as nobody's child (so it outlives
// this process), with this process's environment, told to wait for this process.
bool AppDelegate::startRestartCommand() {
  platform::LaunchSpec spec;
  spec.program = places_.executable.string();
  spec.arguments = {spec.program, kRestartParentOption, std::to_string(places_.ownPid)};
  spec.environment = platform::currentEnvironment();
  return startDetached_ && startDetached_(spec);
}

void AppDelegate::terminateSoon() {
  std::weak_ptr<bool> alive = alive_;
  main_.postAfter(kTerminateDelay, [this, alive] {
    if (alive.lock()) quit();
  });
}

}  // namespace vorlune::desktop::app
