/*
 * Starts the keeper in a fixed order: signing policy from the build settings, the issuer's
 * identity, the socket path, then the activated listener. Each failed stage writes a startup
 * failure line naming the stage and returns its code. The accept loop then revalidates the issuer
 * and the socket path before every accept and serves one connection at a time, closing it
 * afterwards. Because the loop leaves only on a failure, run never returns kUnchanged.
 */
#include "keeper/keeper_run.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keeper/activation.h"
#include "platform/files/descriptor_io.h"
#include "keeper/socket_path.h"

namespace vorlune::keeper {

namespace {

constexpr Validation kUnavailable = static_cast<Validation>(InfrastructureScopeError::Unavailable);

// Writes the stage and the result's name, then passes the code through unchanged so callers can
// return in one statement.
Validation fail(std::string_view stage, Validation result) {
  observe_startup_failure(stage, validation_error_name(result));
  return result;
}

std::optional<SigningPolicy> signing_policy(const BuildSettings& settings) {
  auto anchors = platform::TrustAnchors::parse(settings.trust_anchors);
  if (!anchors) return std::nullopt;
  return SigningPolicy{std::move(*anchors),
                       {std::string(settings.signing_identifier), std::string(settings.team_identifier)}};
}

std::string describe_system_error(int error) {
  // Descriptor-table exhaustion, per process or system-wide, is labelled "descriptor limit" and
  // any other errno is labelled "os", followed by the system's message.
  return "errno " + std::to_string(error) + " (" + (error == EMFILE || error == ENFILE ? "descriptor limit" : "os") +
         "): " + std::strerror(error);
}

// Accepts one connection, retrying interrupted calls; -1 with errno set otherwise.
int accept_one(int listener) {
  return platform::retryOnInterrupt([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
}

Validation accept_loop(const RootIssuer& issuer, const RootSocketPath& socket_path, int listener,
                       const ServeConnection& serve) {
  for (;;) {
    // Both checks run before each accept, so a connection is never taken after the issuer or the
    // socket path changed. A change during serve shows only at the next pass.
    if (const auto result = issuer.revalidate(); result != kUnchanged) return fail("issuer_revalidate", result);
    if (const auto result = socket_path.revalidate(); result != kUnchanged) {
      return fail("socket_path_revalidate", result);
    }
    const int connection = accept_one(listener);
    if (connection < 0) {
      // errno is read straight after the failed accept, before any other call can overwrite it.
      observe_startup_failure("listener_accept", describe_system_error(errno));
      return kUnavailable;
    }
    // serve runs on this thread, so the next member waits in the listen queue until this one is
    // done.
    serve(issuer, connection);
    ::close(connection);
  }
}

}  // namespace

Validation run(const std::vector<std::string>& arguments, const BuildSettings& settings, const ServeConnection& serve) {
  // Only the program name is allowed. Any extra argument returns Unavailable without writing a
  // stage line.
  if (arguments.size() != 1) return kUnavailable;
  const auto policy = signing_policy(settings);
  if (!policy) return fail("issuer_capture", kUnavailable);
  const auto issuer = RootIssuer::capture(settings, *policy);
  if (!issuer.issuer) return fail("issuer_capture", issuer.code);
  const auto socket_path = RootSocketPath::capture(std::string(settings.socket_path));
  if (!socket_path.socket_path) return fail("socket_path_capture", socket_path.code);
  const auto listener = activate_listener(settings.socket_path);
  if (listener.fd < 0) return fail("launchd_socket_activation", listener.code);
  const auto result = accept_loop(*issuer.issuer, *socket_path.socket_path, listener.fd, serve);
  ::close(listener.fd);
  return result;
}

}  // namespace vorlune::keeper
