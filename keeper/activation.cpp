/*
 * Takes the listening socket the service manager passed to this process and checks it before use.
 * The environment must name this process's id, a count of one and the expected socket name.
 * Descriptor 3 must then be open, and it is marked close-on-exec, confirmed to be a stream socket
 * and switched to blocking mode. Its bound Unix path is then compared with the expected path. Once
 * descriptor 3 is known to be open, any failed step closes it and returns that step's code, so the
 * caller gets either a ready descriptor with kUnchanged or -1 with a reason.
 */
#include "keeper/activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vorlune::keeper {

namespace {

constexpr int kFirstPassedFd = 3;
constexpr Validation kUnavailable = static_cast<Validation>(InfrastructureScopeError::Unavailable);
constexpr Validation kChanged = static_cast<Validation>(InfrastructureScopeError::Changed);

// The whole variable must be one decimal number with nothing after it, so "1 " or "01x" fail just
// as a missing variable (null) does.
bool number_is(const char* text, long expected) {
  if (text == nullptr) return false;
  long value = 0;
  const auto end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && stop == end && value == expected;
}

// The one socket passed to this very process under the expected name.
bool passed_one_named_socket() {
  const char* names = std::getenv("LISTEN_FDNAMES");
  return number_is(std::getenv("LISTEN_PID"), ::getpid()) && number_is(std::getenv("LISTEN_FDS"), 1) &&
         names != nullptr && std::string_view(names) == kLaunchSocketName;
}

bool is_stream_socket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && length == sizeof type && type == SOCK_STREAM;
}

Validation listener_path_matches(int fd, std::string_view socket_path) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return kUnavailable;
  // An unnamed socket reports an address no longer than the family field, so it has no path to
  // compare and counts as Changed.
  if (address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) return kChanged;
  // getsockname reports the full address length even when it truncated the copy, so the length is
  // clamped to the buffer before viewing it.
  const std::size_t bytes = std::min<std::size_t>(length - offsetof(sockaddr_un, sun_path), sizeof address.sun_path);
  const std::string_view all(address.sun_path, bytes);
  const auto path = all.substr(0, all.find('\0'));
  if (path != socket_path) return kChanged;
  // Every byte after the first NUL must be zero, so a name carrying data past its terminator is
  // not accepted as the bare path.
  for (const char c : all.substr(path.size())) {
    if (c != '\0') return kChanged;
  }
  return kUnchanged;
}

Validation prepare(int fd, std::string_view socket_path) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return kUnavailable;
  if (!is_stream_socket(fd)) return kUnavailable;
  const int status = ::fcntl(fd, F_GETFL);
  // Non-blocking mode is cleared so that accept in the keeper's loop waits for a member instead of
  // failing at once.
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return kUnavailable;
  return listener_path_matches(fd, socket_path);
}

}  // namespace

Activated activate_listener(std::string_view socket_path) {
  if (!passed_one_named_socket()) return {-1, kUnavailable};
  // The environment's claim is checked against the descriptor table: descriptor 3 must actually be
  // open, or nothing is closed and Unavailable is returned.
  if (::fcntl(kFirstPassedFd, F_GETFD) < 0) return {-1, kUnavailable};
  if (const auto result = prepare(kFirstPassedFd, socket_path); result != kUnchanged) {
    ::close(kFirstPassedFd);
    return {-1, result};
  }
  return {kFirstPassedFd, kUnchanged};
}

}  // namespace vorlune::keeper
