/*
 * Launches the bundled desktop service as a child process, gives it its secrets on standard input,
 * and reports on the main queue the loopback URL once its health endpoint answers. start runs
 * launch (resource checks, secrets, arguments, environment, spawn, input), then starts two reader
 * threads. One passes standard error chunks through diagnosticsQueue_ into the diagnostics log.
 * The other reads the handshake, stores baseURL_ and hands health polling to healthQueue_. The
 * token, base URL, installation identifier and signer path sit under mutex_ so other threads read
 * copies; stop escalates from a native shutdown request to SIGTERM to SIGKILL and then clears
 * them.
 */
#include "desktop/service/service_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include "desktop/service/service_handshake.h"
#include "desktop/service/service_process.h"
#include "desktop/supervision/diagnostic_log.h"

namespace vorlune::desktop::service {
namespace {

namespace fs = std::filesystem;
using supervision::SwarmAgentConnection;

// Resolved against the resource directory, except the signer, which is taken from its parent:
// resources "/A/Contents/Resources" gives "/A/Contents/Helpers/VorluneDeviceSigner.app/...".
constexpr std::string_view kServiceExecutable = "runtime/vorlune-service";
constexpr std::string_view kDeviceSigner = "Helpers/VorluneDeviceSigner.app/Contents/MacOS/VorluneDeviceSigner";
constexpr std::string_view kPageFolder = "ui";
// Replaces the inherited PATH; environmentFor skips the application's own PATH and appends this
// one.
constexpr std::string_view kServicePath = "/usr/bin:/bin:/usr/sbin:/sbin";
// Only these are copied from the application's environment; every other variable the child sees is
// set explicitly in environmentFor.
constexpr std::string_view kInheritedVariables[] = {"HOME", "LANG", "LC_ALL", "PATH", "TMPDIR"};

HostError errorOf(HostError::Kind kind) { return HostError::of(kind); }

// A result of a narrower error set as one of ServiceError.
template <typename T, typename E>
Result<T, ServiceError> widen(Result<T, E> result) {
  // The narrower error converts into the ServiceError variant, so E must be HostError or
  // SystemError.
  if (!result) return ServiceError(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

ServiceError missing(Resource resource) { return HostError::missingResource(resourceName(resource)); }

// stat follows symlinks, S_ISREG rejects directories even when they carry the execute bit, and
// access checks execute permission for the real user.
bool isExecutableFile(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The bytes are overwritten before clear, so the secret is not merely marked unused inside a
// buffer that may stay allocated.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// Reads until end of output, handing every non-empty chunk on.
void forEachChunk(int fd, const std::function<void(std::string)>& chunk) {
  // 64 KiB on the reader thread's stack; this bounds the size of each chunk handed on.
  char buffer[65'536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Interrupted reads are retried; any other error ends the loop just as end of output does.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    // A null callback reads and discards, which keeps the pipe emptied so the child never blocks
    // writing to it.
    if (chunk) chunk(std::string(buffer, static_cast<std::size_t>(got)));
  }
}

// "diagnostics" in the state directory, 0700; failures are left to the log's own checks.
fs::path prepareDiagnosticsFolder(const fs::path& stateDirectory) {
  fs::path folder = stateDirectory / "diagnostics";
  ::mkdir(folder.c_str(), 0700);
  // O_NOFOLLOW makes the open fail on a symlink, so fchmod only tightens a real directory and
  // never the target of a link; mkdir failing because the folder exists is expected.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::fchmod(fd, 0700);
    ::close(fd);
  }
  return folder / "service-stderr.log";
}

}  // namespace

// For example SystemError{ENOENT, "state directory"} gives "state directory: " followed by the
// system's text for ENOENT.
std::string describe(const ServiceError& error) {
  if (const auto* host = std::get_if<HostError>(&error)) return description(*host);
  const auto& system = std::get<SystemError>(error);
  return system.operation + ": " + std::strerror(system.code);
}

struct ServiceController::Paths {
  fs::path executable;
  fs::path deviceSigner;
  fs::path pageFolder;
};

ServiceController::ServiceController(ServiceSources sources, platform::SerialQueue& main, platform::HttpClient& http,
                                     platform::Launcher& launcher, Options options)
    : sources_(std::move(sources)), main_(main), http_(http), launcher_(launcher), options_(std::move(options)) {}

ServiceController::ServiceController(ServiceSources sources, platform::SerialQueue& main, platform::HttpClient& http,
                                     platform::Launcher& launcher)
    : ServiceController(std::move(sources), main, http, launcher, Options{}) {}

// The readers are joined only after the kill, since each reads until its pipe reaches end of
// output, and before clearSecrets, because the handshake reader writes baseURL_.
ServiceController::~ServiceController() {
  if (process_ && process_->running()) {
    process_->signal(SIGKILL);
    process_->waitForExit(std::chrono::seconds(5));
  }
  if (outputReader_.joinable()) outputReader_.join();
  if (errorReader_.joinable()) errorReader_.join();
  clearSecrets();
}

void ServiceController::start(std::optional<SwarmAgentConnection> swarm, Completion completion) {
  if (process_) {  // a child is launched at most once; a failed start is not retried
    completion(ServiceError(errorOf(HostError::Kind::serviceLaunch)));
    return;
  }
  if (auto launched = launch(swarm); !launched) {
    completion(std::move(launched).error());
    return;
  }
  // Standard error is drained from the moment of launch so the child cannot stall on a full error
  // pipe while the handshake is awaited; stateDirectory_ was set by prepareSecrets inside launch.
  drainErrors(*stateDirectory_);
  readHandshake(std::move(completion));
}

// Everything up to and including the service's standard input, in the order of the checks.
Result<void, ServiceError> ServiceController::launch(const std::optional<SwarmAgentConnection>& swarm) {
  // A missing resource fails before any secret is created or any process spawned.
  VORLUNE_ASSIGN_OR_RETURN(Paths paths, checkResources());
  VORLUNE_TRY(prepareSecrets(paths));
  const fs::path& state = *stateDirectory_;
  platform::LaunchSpec spec;
  spec.program = paths.executable.string();
  // The first argument repeats the program path as argv[0].
  spec.arguments = {spec.program,
                    "--catalog",
                    (state / "catalog").string(),
                    "--database",
                    (state / "console.db").string(),
                    "--ui-root",
                    paths.pageFolder.string(),
                    "--installation-id",
                    installationID(),
                    "--device-signer",
                    paths.deviceSigner.string(),
                    "--build-published-at",
                    std::string(kBuildPublishedAt)};
  spec.environment = environmentFor(state, swarm);
  // process_ is assigned only when the spawn succeeds.
  VORLUNE_ASSIGN_OR_RETURN(process_, widen(ServiceProcess::launch(launcher_, std::move(spec))));
  return sendInput(swarm);
}

Result<ServiceController::Paths, ServiceError> ServiceController::checkResources() {
  VORLUNE_ASSIGN_OR_RETURN(fs::path resources, widen(sources_.resourceDirectory()));
  Paths paths{resources / kServiceExecutable, resources.parent_path() / kDeviceSigner, resources / kPageFolder};
  if (!isExecutableFile(paths.executable)) return missing(Resource::desktopService);
  if (!isExecutableFile(paths.deviceSigner)) return missing(Resource::installationProofSigner);
  std::error_code ignored;
  // The error_code overload turns a permission or I/O failure into "missing" instead of throwing.
  if (!fs::exists(paths.pageFolder / "index.html", ignored)) return missing(Resource::desktopInterface);
  return paths;
}

Result<void, ServiceError> ServiceController::prepareSecrets(const Paths& paths) {
  VORLUNE_ASSIGN_OR_RETURN(stateDirectory_, widen(sources_.stateDirectory()));
  auto token = sources_.secureToken();
  // An absent token fails the start as a launch error.
  if (!token) return ServiceError(errorOf(HostError::Kind::serviceLaunch));
  {
    // The lock is released while installationIdentifier runs, so that callback never executes
    // under mutex_.
    std::lock_guard lock(mutex_);
    token_ = std::move(*token);
  }
  VORLUNE_ASSIGN_OR_RETURN(std::string identifier, widen(sources_.installationIdentifier(*stateDirectory_)));
  std::lock_guard lock(mutex_);
  installationID_ = std::move(identifier);
  deviceSigner_ = paths.deviceSigner;
  return {};
}

std::vector<std::string> ServiceController::environmentFor(const fs::path& stateDirectory,
                                                           const std::optional<SwarmAgentConnection>& swarm) const {
  std::vector<std::pair<std::string, std::string>> variables;
  for (std::string_view name : kInheritedVariables) {
    if (name == "PATH") continue;  // replaced below
    if (auto value = sources_.environment(name)) variables.emplace_back(name, *value);
  }
  variables.emplace_back("PATH", kServicePath);
  variables.emplace_back("HF_HOME", (stateDirectory / "huggingface").string());
  if (swarm) variables.emplace_back("VORLUNE_SWARM_MODEL_ROOT", swarm->modelRoot.string());
  // Example: state "/S" yields "HF_HOME=/S/huggingface"; the swarm model root appears only when a
  // swarm connection was given.
  variables.emplace_back("PYTHONNOUSERSITE", "1");
  std::vector<std::string> environment;
  for (auto& [name, value] : variables) environment.push_back(name + "=" + value);
  return environment;
}

// The token line and the swarm connection document in one write, then end of input. The
// secrets are wiped from memory once written.
Result<void, ServiceError> ServiceController::sendInput(const std::optional<SwarmAgentConnection>& swarm) {
  VORLUNE_ASSIGN_OR_RETURN(std::string document, widen(swarmConnectionDocument(swarm, sources_.bundleInfo)));
  // The input is the token, a newline, then the document: token "abc" gives "abc\n" followed by
  // the document.
  std::string input = token() + "\n" + document;
  wipe(document);
  // Closing input after the write gives the child end of file; the header requires SIGPIPE to be
  // ignored in case the child closed early.
  auto sent = process_->writeInputAndClose(input);
  wipe(input);
  return widen(std::move(sent));
}

void ServiceController::drainErrors(const fs::path& stateDirectory) {
  const fs::path log = prepareDiagnosticsFolder(stateDirectory);
  // Appends run in order on the diagnostics queue's single thread, keeping file work off the
  // reader that must keep the pipe empty.
  errorReader_ = std::thread([this, log, fd = process_->errors()] {
    forEachChunk(fd, [this, &log](std::string chunk) {
      diagnosticsQueue_.post([log, chunk = std::move(chunk)] { supervision::appendDiagnostic(log, chunk); });
    });
  });
}

void ServiceController::readHandshake(Completion completion) {
  outputReader_ = std::thread([this, completion = std::move(completion)]() mutable {
    const int fd = process_->output();
    auto bytes = readHandshakeBytes(fd, options_.timings.handshakeLimit);
    // The handshake is checked against the child's pid and yields the port; a timeout or
    // unreadable handshake becomes invalidHandshake.
    auto port = bytes ? checkServiceHandshake(*bytes, process_->pid()) : errorOf(HostError::Kind::invalidHandshake);
    if (!port) {
      deliver(std::move(completion), ServiceError(port.error()));
      return;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(*port);
    {
      std::lock_guard lock(mutex_);
      baseURL_ = url;
    }
    // Polling moves to healthQueue_ so this thread stays free to keep draining standard output.
    healthQueue_.post([this, url, completion = std::move(completion)]() mutable {
      waitUntilReady(std::move(url), options_.timings.healthAttempts, std::move(completion));
    });
    forEachChunk(fd, nullptr);  // later output is read and dropped
  });
}

// Each call makes one attempt and reschedules itself with one fewer; with the defaults that is up
// to 80 attempts 50 ms apart, each allowed 1 s.
void ServiceController::waitUntilReady(std::string url, int attempts, Completion completion) {
  platform::HttpRequest request;
  request.url = url + "/api/v1/health";
  request.headers = {{"X-Vorlune-Session", token()}};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timings.healthTimeout);
  request.followRedirects = false;  // the token goes to the service's own address only
  platform::HttpResponse response;
  const auto status = http_.perform(request, response);
  wipe(request.headers.front().second);
  // Both a completed transfer and HTTP 200 are required; any other status, such as 503, is
  // retried.
  if (status == platform::HttpStatus::ok && response.status == 200) {
    deliver(std::move(completion), std::move(url));
  } else if (attempts > 1 && process_->running()) {
    healthQueue_.postAfter(options_.timings.healthInterval,
                           [this, url = std::move(url), attempts, completion = std::move(completion)]() mutable {
                             waitUntilReady(std::move(url), attempts - 1, std::move(completion));
                           });
  } else {
    deliver(std::move(completion), ServiceError(errorOf(HostError::Kind::serviceUnavailable)));
  }
}

// Success and failure alike reach the completion only on main_, never on a reader or queue thread.
void ServiceController::deliver(Completion completion, Result<std::string, ServiceError> result) {
  main_.post(
      [completion = std::move(completion), result = std::move(result)]() mutable { completion(std::move(result)); });
}

void ServiceController::stop() {
  if (process_ && process_->running()) {
    // Without an accepted handshake there is no one to ask: go straight to the signal.
    if (baseURL() && !token().empty()) {
      requestNativeShutdown();
      waitWhileRunning(options_.timings.exitWait);
    }
    if (process_->running()) {
      process_->signal(SIGTERM);
      waitWhileRunning(options_.timings.termWait);
    }
    // The SIGKILL is sent without a further wait; the destructor later skips killing a child that
    // has exited.
    if (process_->running()) process_->signal(SIGKILL);
  }
  clearSecrets();
}

void ServiceController::requestNativeShutdown() {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = *baseURL() + "/api/v1/native/shutdown";
  request.headers = {{"X-Vorlune-Session", token()}, {"X-Vorlune-Native", "vorlune-native-v1"}};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timings.shutdownRequestTimeout);
  request.followRedirects = false;
  platform::HttpResponse ignored;
  (void)http_.perform(request, ignored);
  wipe(request.headers.front().second);
}

// Elapsed time is measured on the injected clock; each pass either lets the main loop turn or
// blocks on the child for at most one waitSlice.
void ServiceController::waitWhileRunning(platform::Duration limit) {
  const platform::Clock& clock = *options_.clock;
  const auto began = clock.now();
  while (process_->running() && clock.now() - began < limit) {
    if (options_.pump) {
      options_.pump(options_.timings.waitSlice);
    } else {
      process_->waitForExit(options_.timings.waitSlice);
    }
  }
}

// process_ is kept, so start still refuses to launch again after a stop.
void ServiceController::clearSecrets() {
  std::lock_guard lock(mutex_);
  wipe(token_);
  baseURL_.reset();
  installationID_.clear();
  deviceSigner_.reset();
}

// A copy is returned so callers keep a usable value even after clearSecrets wipes token_.
std::string ServiceController::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::optional<std::string> ServiceController::baseURL() const {
  std::lock_guard lock(mutex_);
  return baseURL_;
}

std::string ServiceController::installationID() const {
  std::lock_guard lock(mutex_);
  return installationID_;
}

std::optional<fs::path> ServiceController::deviceSigner() const {
  std::lock_guard lock(mutex_);
  return deviceSigner_;
}

}  // namespace vorlune::desktop::service
