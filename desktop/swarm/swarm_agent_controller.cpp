/*
 * Supervises one swarm agent at a time, as a state machine driven on the control queue. start
 * prepares paths and a launch token. launch starts the agent, writes the token to its input and
 * arms a handshake timeout; two detached threads per launch carry standard error to the
 * diagnostics queue and the handshake back to acceptHandshake. Each launch raises generation_, and
 * every deferred callback carries the generation it was made for, so work from an earlier launch
 * is dropped. After acceptance, health checks repeat while the agent is ready. Failures flow
 * through handleLaunchFailure or processEnded into scheduleRestart, and stop releases the product
 * and clears the secrets.
 */
#include "desktop/swarm/swarm_agent_controller.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <thread>

#include "desktop/session_token.h"
#include "desktop/supervision/diagnostic_log.h"
#include "desktop/swarm/agent_files.h"

namespace vorlune::desktop::swarm {
namespace {

using namespace std::chrono_literals;

// A launch has 15 s to be accepted. A ready agent is checked every 10 s, with 2 s allowed per
// request. A restart waits up to 15 s, polling every 50 ms, for the previous process to end.
constexpr platform::Duration kHandshakeTimeout = 15s;
constexpr platform::Duration kHealthInterval = 10s;
constexpr std::chrono::milliseconds kRequestTimeout = 2s;
constexpr platform::Duration kOldProcessWait = 15s;
constexpr platform::Duration kOldProcessPoll = 50ms;
// The health answer's body is not read; the cap only bounds what the client collects.
constexpr std::uint64_t kHealthBodyCap = 1 << 20;

// Covers every field a client uses to reach the agent; acceptHandshake uses it to tell whether a
// relaunch changed what the application was handed.
bool sameConnection(const SwarmAgentConnection& a, const SwarmAgentConnection& b) {
  return a.endpoint == b.endpoint && a.sessionToken == b.sessionToken && a.memberSession == b.memberSession &&
         a.port == b.port && a.modelRoot == b.modelRoot;
}

// The error_code overload swallows filesystem errors, so a missing or unreadable path counts as
// not executable.
bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

// Reads and drops what remains of a stream until its end.
void drain(int fd) {
  std::array<char, 4096> buffer;
  // Stops at end of stream or on a read error; interrupted reads are retried.
  while (platform::retryOnInterrupt([&] { return ::read(fd, buffer.data(), buffer.size()); }) > 0) {
  }
}

}  // namespace

std::shared_ptr<SwarmAgentController> SwarmAgentController::create(SwarmAgentSeams seams, SwarmAgentPlace place) {
  return std::make_shared<SwarmAgentController>(std::move(seams), std::move(place));
}

SwarmAgentController::SwarmAgentController(SwarmAgentSeams seams, SwarmAgentPlace place)
    : seams_(std::move(seams)), place_(std::move(place)) {}

// The deferred work holds only a weak reference, so a controller destroyed before the delay ends
// runs nothing.
void SwarmAgentController::later(platform::Duration delay, std::function<void(SwarmAgentController&)> work) {
  seams_.control->postAfter(delay, [weak = Weak(weak_from_this()), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// ---- start

void SwarmAgentController::start(std::filesystem::path stateDirectory, RecoveryHandler recoveryHandler,
                                 Completion completion) {
  // Fields are assigned inside the posted work rather than on the caller's thread, because every
  // field belongs to the control queue.
  seams_.control->post([weak = Weak(weak_from_this()), stateDirectory = std::move(stateDirectory),
                        recoveryHandler = std::move(recoveryHandler), completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->initialCompletion_ = std::move(completion);
    self->recoveryHandler_ = std::move(recoveryHandler);
    self->startOnControl(stateDirectory);
  });
}

void SwarmAgentController::startOnControl(const std::filesystem::path& stateDirectory) {
  auto prepared = prepareLocations(stateDirectory);
  if (!prepared) {
    finishInitial(std::move(prepared).error());
    return;
  }
  // The first launch passes no --port; later relaunches pass the port of the accepted connection.
  launch(std::nullopt);
}

// Every check and location before the first launch; a failure here ends the start for good.
Result<std::filesystem::path, SwarmAgentError> SwarmAgentController::prepareLocations(
    const std::filesystem::path& stateDirectory) {
  if (!place_.resources) return SwarmAgentError{SwarmAgentHostError::missingExecutable};
  const std::filesystem::path& resources = *place_.resources;
  const std::filesystem::path executable = resources / "runtime" / "vorlune-swarm-agent";
  if (!isExecutableFile(executable)) return SwarmAgentError{SwarmAgentHostError::missingExecutable};
  // On failure this returns before any path is stored, so launch finds executable_ empty and does
  // nothing.
  VORLUNE_ASSIGN_OR_RETURN(std::filesystem::path sharedRoot, prepareSharedRoot(place_.applicationSupport));
  executable_ = executable;
  database_ = sharedRoot / "state-v1" / "agent-state.db";
  sharedRoot_ = sharedRoot;
  catalog_ = stateDirectory / "catalog";
  catalogPublisher_ = resources / "runtime" / "vorlune-service";
  contentBindingManifest_ = resources / "runtime" / "vorlune-ai-content-binding.json";
  // An empty version or build counts as missing.
  if (!place_.appVersion || place_.appVersion->empty() || !place_.appBuild || place_.appBuild->empty()) {
    return SwarmAgentError{SwarmAgentHostError::unavailable};
  }
  appVersion_ = *place_.appVersion;
  appBuild_ = *place_.appBuild;
  // A missing log is not a failure; standard error is then read and dropped.
  diagnosticLog_ = prepareDiagnosticLog(stateDirectory);
  // This token goes to the agent on standard input; acceptance later replaces it with the shared
  // token from the token file.
  std::optional<std::string> launchToken = secureToken();
  if (!launchToken) return SwarmAgentError{SwarmAgentHostError::launchFailed};
  token_ = std::move(*launchToken);
  return sharedRoot;
}

platform::LaunchSpec SwarmAgentController::launchSpec(std::optional<std::int64_t> requestedPort) const {
  platform::LaunchSpec spec;
  spec.program = executable_->string();
  // The first argument repeats the program path as argv[0].
  spec.arguments = {spec.program,
                    "--state-database",
                    database_->string(),
                    "--shared-root",
                    sharedRoot_->string(),
                    "--catalog",
                    catalog_->string(),
                    "--catalog-publisher",
                    catalogPublisher_->string(),
                    "--content-binding-manifest",
                    contentBindingManifest_->string(),
                    "--app-version",
                    appVersion_,
                    "--app-build",
                    appBuild_,
                    "--product-namespace",
                    "ai"};
  if (requestedPort) {
    spec.arguments.push_back("--port");
    spec.arguments.push_back(std::to_string(*requestedPort));
  }
  spec.environment = {"PATH=" + std::string(kAgentPath)};
  // Three pipes, one each for standard input, output and error, taken later through takeInput,
  // takeOutput and takeError.
  spec.streams = {platform::StreamSetup::pipe(), platform::StreamSetup::pipe(), platform::StreamSetup::pipe()};
  return spec;
}

void SwarmAgentController::launch(std::optional<std::int64_t> requestedPort) {
  // Nothing launches after stop, or without prepared paths, as after a failed start or
  // clearSecrets.
  if (stopping_) return;
  if (!executable_ || !database_ || !catalog_ || !catalogPublisher_ || !contentBindingManifest_ || !sharedRoot_) {
    return;
  }
  // The new number makes every callback from earlier launches stale, because their generation no
  // longer matches.
  const std::int64_t generation = ++generation_;
  ready_ = false;
  launchPending_ = true;
  // The previous launch's pipe closes here: that agent reads the end of its input.
  process_.reset();
  input_.reset();
  // Called on the watcher's thread when the process ends. It moves onto the control queue, where
  // processEnded checks both the generation and the process pointer.
  auto ended = [weak = Weak(weak_from_this()), generation](const AgentProcess* process) {
    if (auto self = weak.lock()) {
      self->seams_.control->post([weak, generation, process] {
        if (auto self = weak.lock()) self->processEnded(generation, process);
      });
    }
  };
  auto launched = AgentProcess::launch(*seams_.launcher, launchSpec(requestedPort), std::move(ended));
  if (!launched) {
    // A process that could not be started takes the same failure path as a refused handshake.
    handleLaunchFailure(SwarmAgentHostError::launchFailed, generation);
    return;
  }
  process_ = std::move(launched).value();
  input_ = process_->takeInput();
  watchOutputs(*process_, generation);
  // The write end stays open: the agent learns of the application's end by reading end of input.
  (void)platform::writeAll(input_.get(), token_ + "\n");
  // Unless acceptance clears launchPending_ within 15 s, this launch fails as unavailable; a newer
  // launch turns this check into a no-op.
  later(kHandshakeTimeout, [generation](SwarmAgentController& self) {
    if (self.generation_ == generation && self.launchPending_ && !self.stopping_) {
      self.handleLaunchFailure(SwarmAgentHostError::unavailable, generation);
    }
  });
}

// Standard error goes to the log through the diagnostics queue; standard output gives the
// handshake, then is read and dropped until its end. Each stream has a thread of its own, since
// both block for as long as the agent pleases.
void SwarmAgentController::watchOutputs(AgentProcess& process, std::int64_t generation) {
  const Weak weak = weak_from_this();
  // The thread owns the error descriptor and keeps reading even after the controller is gone, then
  // only dropping chunks, until the stream ends.
  std::thread([weak, error = process.takeError(), log = diagnosticLog_] {
    std::array<char, 65536> buffer;
    for (;;) {
      const ssize_t got = platform::retryOnInterrupt([&] { return ::read(error.get(), buffer.data(), buffer.size()); });
      if (got <= 0) return;
      auto self = weak.lock();
      if (!self || !log) continue;
      // Each chunk is copied, and the serial diagnostics queue appends the chunks in the order
      // they were read.
      self->seams_.diagnostics->post([log = *log, chunk = std::string(buffer.data(), static_cast<std::size_t>(got))] {
        supervision::appendDiagnostic(log, chunk);
      });
    }
  }).detach();
  // The launched process's id is checked against the handshake's launcher_pid.
  std::thread([weak, output = process.takeOutput(), pid = process.pid(), generation] {
    auto handshake = parseHandshake(readHandshakeBytes(output.get()), pid);
    if (auto self = weak.lock()) {
      self->seams_.control->post([weak, handshake = std::move(handshake), generation]() mutable {
        if (auto self = weak.lock()) self->acceptHandshake(std::move(handshake), generation);
      });
    }
    // After the handshake, output is still read to its end and dropped, so the agent's writes do
    // not fill the pipe.
    drain(output.get());
  }).detach();
}

// ---- acceptance

void SwarmAgentController::acceptHandshake(Result<SwarmAgentHandshake, SwarmAgentHostError> handshake,
                                           std::int64_t generation) {
  // Ignores a handshake from an earlier launch, one arriving after a timeout or failure ended this
  // launch, and one arriving after stop.
  if (generation != generation_ || stopping_ || !launchPending_) return;
  if (!handshake) {
    handleLaunchFailure(handshake.error(), generation);
    return;
  }
  auto accepted = checkAccepted(*handshake);
  if (!accepted) {
    handleLaunchFailure(std::move(accepted).error(), generation);
    return;
  }
  // The old connection is kept aside for the comparison below.
  std::optional<SwarmAgentConnection> previous = std::move(connection_);
  token_ = accepted->sessionToken;
  ownsRuntime_ = handshake->owner;
  connection_ = *accepted;
  launchPending_ = false;
  ready_ = true;
  restartScheduled_ = false;
  // Read before finishInitial, which empties initialCompletion_.
  const bool firstResult = static_cast<bool>(initialCompletion_);
  finishInitial(*accepted);
  // A relaunch that came back with the very connection the application already handed on needs no
  // application restart: supervision just goes on. Only a changed connection restarts it, so an
  // agent that keeps failing its health checks cannot restart the application over and over.
  if (firstResult || (previous && sameConnection(*previous, *accepted))) {
    scheduleHealthCheck();
    return;
  }
  auto handler = recoveryHandler_;
  seams_.main->post([weak = Weak(weak_from_this()), handler = std::move(handler)] {
    auto self = weak.lock();
    // released_ is read on the main queue, so a handler that was queued before stop still does
    // nothing once stop has begun.
    if (self && !self->released_ && handler) handler();
  });
}

// The acceptance rules beyond the line itself, then the token file.
Result<SwarmAgentConnection, SwarmAgentError> SwarmAgentController::checkAccepted(
    const SwarmAgentHandshake& handshake) {
  // An owner serves the runtime itself, so the launched process must still be running.
  if (handshake.owner && !(process_ && process_->running()))
    return SwarmAgentError{SwarmAgentHostError::invalidHandshake};
  if (!isMemberSession(handshake.memberSession)) return SwarmAgentError{SwarmAgentHostError::invalidHandshake};
  // An owner relaunched while a connection exists must keep the port the application already has;
  // for example, 5123 followed by 5124 is refused.
  if (connection_ && handshake.owner && handshake.port != connection_->port) {
    return SwarmAgentError{SwarmAgentHostError::invalidHandshake};
  }
  if (!sharedRoot_) return SwarmAgentError{SwarmAgentHostError::invalidHandshake};
  // The token file is read only after every other check passes; its errors pass up unchanged.
  VORLUNE_ASSIGN_OR_RETURN(std::string sharedToken, readSharedToken(*sharedRoot_));
  return SwarmAgentConnection{"http://127.0.0.1:" + std::to_string(handshake.port), std::move(sharedToken),
                              handshake.memberSession, handshake.port,
                              *sharedRoot_ / "state-v1" / "agent-state.models"};
}

// Only the first result is ever reported: std::exchange empties initialCompletion_, so later calls
// return at once.
void SwarmAgentController::finishInitial(SwarmAgentResult result) {
  if (!initialCompletion_) return;
  seams_.main->post(
      [completion = std::exchange(initialCompletion_, nullptr), result = std::move(result)] { completion(result); });
}

// ---- failures and restarts

void SwarmAgentController::handleLaunchFailure(SwarmAgentError error, std::int64_t generation) {
  // Acts at most once per launch, because it clears launchPending_.
  if (generation != generation_ || stopping_ || !launchPending_) return;
  launchPending_ = false;
  ready_ = false;
  if (process_ && process_->running()) process_->terminate();
  // While the first result is pending and the budget is spent, the failure becomes that result;
  // otherwise it only tries a restart.
  if (initialCompletion_ && restartAttempts_ >= kRestartBudget) {
    finishInitial(std::move(error));
    return;
  }
  scheduleRestart();
}

void SwarmAgentController::processEnded(std::int64_t generation, const AgentProcess* ended) {
  // Both the generation and the pointer must match, so the end of an earlier agent does not touch
  // the current state.
  if (generation != generation_ || !process_ || process_.get() != ended) return;
  // A hand-over launcher may leave while the agent it named goes on serving.
  const bool staysReady = ready_ && !ownsRuntime_;
  if (!staysReady) ready_ = false;
  process_.reset();
  input_.reset();
  if (stopping_) return;
  if (staysReady) {
    scheduleHealthCheck();
  } else if (!launchPending_) {
    scheduleRestart();
  }
}

void SwarmAgentController::scheduleRestart() {
  if (stopping_) return;
  // No restart after the first result reported a failure, since then there is neither a pending
  // completion nor a connection.
  if (!initialCompletion_ && !connection_) return;
  if (restartAttempts_ >= kRestartBudget || restartScheduled_) return;
  ++restartAttempts_;
  restartScheduled_ = true;
  const std::int64_t generation = generation_;
  std::optional<std::int64_t> port;
  if (connection_) port = connection_->port;
  // The delay grows with the attempt count: 1 s, then 2 s, then 3 s for attempts 3 to 5.
  const auto delay = std::chrono::seconds(std::min<std::int64_t>(restartAttempts_, 3));
  later(delay, [generation, port](SwarmAgentController& self) {
    self.restartWhenLauncherExited(generation, port, self.seams_.control->clock().now() + kOldProcessWait);
  });
}

void SwarmAgentController::restartWhenLauncherExited(std::int64_t generation, std::optional<std::int64_t> port,
                                                     platform::TimePoint deadline) {
  // Ready means another launch was already accepted; a different generation means a newer launch
  // replaced this one.
  if (stopping_ || ready_ || generation != generation_ || !restartScheduled_) return;
  // A relaunch waits for the previous process to end, checking again every 50 ms until the
  // deadline.
  if (process_ && process_->running()) {
    if (seams_.control->clock().now() < deadline) {
      later(kOldProcessPoll, [generation, port, deadline](SwarmAgentController& self) {
        self.restartWhenLauncherExited(generation, port, deadline);
      });
      return;
    }
    // When the old process still runs at the deadline, the restart gives up; a pending first
    // result becomes unavailable.
    restartScheduled_ = false;
    finishInitial(SwarmAgentError{SwarmAgentHostError::unavailable});
    return;
  }
  restartScheduled_ = false;
  // Relaunches on the port of the last accepted connection, if there is one.
  launch(port);
}

// ---- health

void SwarmAgentController::scheduleHealthCheck() {
  // At most one check is queued at a time.
  if (stopping_ || !ready_ || !connection_ || healthCheckScheduled_) return;
  healthCheckScheduled_ = true;
  later(kHealthInterval, [](SwarmAgentController& self) { self.runHealthCheck(); });
}

void SwarmAgentController::runHealthCheck() {
  // Cleared first, so a later scheduleHealthCheck can queue the next check.
  healthCheckScheduled_ = false;
  if (stopping_ || !ready_ || !connection_) return;
  platform::HttpRequest request;
  // Healthy means the transport succeeded and the status was 200; redirects are not followed, so a
  // 3xx counts as unhealthy.
  request.url = connection_->endpoint + "/swarm/v2/network";
  request.headers = {{"X-Vorlune-Swarm-Session", connection_->sessionToken}};
  request.timeout = kRequestTimeout;
  request.maxBodyBytes = kHealthBodyCap;
  request.followRedirects = false;
  std::thread([weak = Weak(weak_from_this()), http = seams_.http, request = std::move(request),
               checked = *connection_] {
    platform::HttpResponse response;
    const bool healthy = http->perform(request, response) == platform::HttpStatus::ok && response.status == 200;
    if (auto self = weak.lock()) {
      self->seams_.control->post([weak, healthy, checked] {
        if (auto self = weak.lock()) self->healthAnswered(healthy, checked);
      });
    }
  }).detach();
}

void SwarmAgentController::healthAnswered(bool healthy, const SwarmAgentConnection& checked) {
  if (stopping_) return;
  if (healthy) {
    scheduleHealthCheck();
    return;
  }
  // Relaunched at once on the same port, outside the restart budget; the old process is left alone.
  ready_ = false;
  // Ownership is decided again by the relaunched agent's handshake.
  ownsRuntime_ = false;
  launch(checked.port);
}

// ---- stop

void SwarmAgentController::onControlAndWait(const std::function<void()>& work) {
  // References into this frame stay valid because the wait returns only after set_value.
  std::promise<void> done;
  seams_.control->post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void SwarmAgentController::stop() {
  std::optional<SwarmAgentConnection> release;
  platform::UniqueFd input;
  // Set before the hop to the control queue, so a recovery handler already queued on the main
  // queue sees it.
  released_ = true;
  onControlAndWait([&] {
    stopping_ = true;
    // Only an agent still known to be ready gets the secrets: after a failure another program may
    // be listening on its port.
    if (ready_) release = connection_;
    ready_ = false;
    launchPending_ = false;
    healthCheckScheduled_ = false;
    input = std::move(input_);
  });
  // The release runs on the calling thread, off the control queue, bounded by the 2 s request
  // timeout.
  if (release) releaseProduct(*release);
  // Standard input closes only after the release request has been sent.
  input.reset();
  onControlAndWait([this] { clearSecrets(); });
}

void SwarmAgentController::releaseProduct(const SwarmAgentConnection& connection) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = connection.endpoint + "/swarm/v2/products/release";
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Vorlune-Swarm-Session", connection.sessionToken},
                     {"X-Vorlune-Member-Session", connection.memberSession}};
  request.body = std::string(kProductRelease);
  request.timeout = kRequestTimeout;
  request.followRedirects = false;
  // The answer and any error are ignored; stop goes on either way.
  platform::HttpResponse ignored;
  (void)seams_.http->perform(request, ignored);
}

void SwarmAgentController::clearSecrets() {
  token_.clear();
  connection_.reset();
  // Dropping process_ leaves the agent running; its watcher thread holds its own reference until
  // the process ends.
  process_.reset();
  input_.reset();
  catalog_.reset();
  catalogPublisher_.reset();
  sharedRoot_.reset();
  ownsRuntime_ = false;
  launchPending_ = false;
  healthCheckScheduled_ = false;
  recoveryHandler_ = nullptr;
}

SwarmAgentController::Snapshot SwarmAgentController::snapshot() const {
  Snapshot snapshot;
  snapshot.generation = generation_;
  snapshot.restartAttempts = restartAttempts_;
  snapshot.ready = ready_;
  snapshot.launchPending = launchPending_;
  snapshot.ownsRuntime = ownsRuntime_;
  snapshot.restartScheduled = restartScheduled_;
  snapshot.healthCheckScheduled = healthCheckScheduled_;
  snapshot.stopping = stopping_;
  snapshot.firstResultPending = static_cast<bool>(initialCompletion_);
  snapshot.token = token_;
  snapshot.connection = connection_;
  if (process_) snapshot.process = process_->pid();
  return snapshot;
}

}  // namespace vorlune::desktop::swarm
