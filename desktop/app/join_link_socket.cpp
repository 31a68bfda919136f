/*
 * Passes join links from a second instance to the running one over a Unix socket in the state
 * directory. forwardJoinLinks connects, checks that the peer runs as the same user, writes the
 * links one per line, closes its writing side and waits for a one-byte receipt. JoinLinkListener
 * accepts only same-user peers, splits each message into lines on the reader's thread and posts
 * them to the main queue.
 */
#include "desktop/app/join_link_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/sockets/private_socket.h"

namespace vorlune::desktop::app {
namespace {

constexpr std::size_t kLinksLimit = 64 * 1024;
constexpr auto kConnectionDeadline = std::chrono::seconds(2);
// Second instances are started by the user's clicks: a few at once at most.
constexpr std::size_t kOpenConnections = 16;
constexpr int kBacklog = 8;
// Sent back by the listener and awaited by forwardJoinLinks as proof that the links arrived.
constexpr char kReceipt = '\n';

SystemError failure(const char* operation) { return {errno, std::string(operation) + " of the link socket"}; }

// Reached through the state directory's descriptor, so a long or changing path above it does not matter.
sockaddr_un addressIn(const platform::Directory& folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder.fd(), kJoinLinkSocket);
  return address;
}

void limitWaits(int fd) {
  // Two-second send and receive timeouts, so forwarding gives up rather than hang on an
  // unresponsive instance.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool sameUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // Compares the peer's user id from SO_PEERCRED with this process's effective user id. A failed
  // query counts as a different user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == ::geteuid();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only newline-terminated pieces are kept and empty ones are dropped, so "a\n\nb" yields just
  // "a".
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace

std::vector<std::string> linkArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  for (const auto& argument : arguments) {
    // The scheme is matched ignoring case and must be followed by something. An argument holding a
    // newline is refused because newlines separate links on the socket.
    if (argument.size() > kLinkScheme.size() &&
        ::strncasecmp(argument.c_str(), kLinkScheme.data(), kLinkScheme.size()) == 0 &&
        argument.find('\n') == std::string::npos) {
      links.push_back(argument);
    }
  }
  return links;
}

platform::SystemResult<JoinLinkListener> JoinLinkListener::listen(const platform::Directory& stateDirectory,
                                                                  platform::SerialQueue& main, Links links) {
  VORLUNE_ASSIGN_OR_RETURN(platform::UniqueFd socket,
                           platform::sockets::listenPrivately(stateDirectory, kJoinLinkSocket, kBacklog));
  // Runs on the reader's thread: the links go to the main queue, where the delegate lives.
  auto received = [&main, links = std::move(links)](std::string message) {
    // main is captured by reference, so the queue must outlive the listener.
    main.post([links, lines = splitLines(message)] { links(lines); });
  };
  VORLUNE_ASSIGN_OR_RETURN(auto reader, platform::sockets::MessageListener::start(
                                            std::move(socket), {kConnectionDeadline, kLinksLimit, kOpenConnections},
                                            std::string(1, kReceipt), sameUser, std::move(received)));
  return JoinLinkListener(std::move(reader));
}

platform::SystemStatus forwardJoinLinks(const platform::Directory& stateDirectory,
                                        const std::vector<std::string>& links) {
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return failure("socket");
  limitWaits(socket.get());
  const sockaddr_un address = addressIn(stateDirectory);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return failure("connect");
  if (!sameUser(socket.get())) return SystemError{EPERM, "peer of the link socket"};
  std::string text;
  for (const auto& link : links) text += link + "\n";
  VORLUNE_TRY(platform::writeAll(socket.get(), text));
  // Closing the writing side marks the end of the links, and the receipt is read only after that.
  if (::shutdown(socket.get(), SHUT_WR) != 0) return failure("shutdown");
  char receipt = 0;
  if (::read(socket.get(), &receipt, 1) != 1 || receipt != kReceipt) return failure("receipt");
  return {};
}

}  // namespace vorlune::desktop::app
