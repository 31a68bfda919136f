#include "platform/sockets/message_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorlune::platform::sockets {

// After a failed accept (out of descriptors) the listening socket stays readable; waiting this long
// before the next try keeps the thread from spinning on it.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

struct MessageListener::Connection {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string message;
};

namespace {

enum class ReadState { open, complete, refused };

// Takes what the peer has sent so far; complete once it has shut its side down.
ReadState readAvailable(int fd, std::string& message, std::size_t maxBytes) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return ReadState::complete;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? ReadState::open : ReadState::refused;
    }
    message.append(buffer, static_cast<std::size_t>(got));
    if (message.size() > maxBytes) return ReadState::refused;
  }
}

int millisecondsUntil(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
  if (when <= now) return 0;
  // Rounded up, so the wake-up is never before the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

}  // namespace

SystemResult<std::unique_ptr<MessageListener>> MessageListener::start(UniqueFd listening, MessageLimits limits,
                                                                      std::string receipt, Admit admit,
                                                                      Received received) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return lastSystemError("eventfd");
  std::unique_ptr<MessageListener> listener(new MessageListener(
      std::move(listening), std::move(wake), limits, std::move(receipt), std::move(admit), std::move(received)));
  listener->thread_ = std::thread([self = listener.get()] { self->run(); });
  return listener;
}

MessageListener::MessageListener(UniqueFd listening, UniqueFd wake, MessageLimits limits, std::string receipt,
                                 Admit admit, Received received)
    : listening_(std::move(listening)),
      wake_(std::move(wake)),
      limits_(limits),
      receipt_(std::move(receipt)),
      admit_(std::move(admit)),
      received_(std::move(received)) {}

MessageListener::~MessageListener() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

// One poll over the stop signal, the listening socket and every open connection, waking at the
// earliest deadline.
void MessageListener::run() {
  std::vector<Connection> connections;
  Clock::time_point acceptFrom = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> wakeAt;
    if (acceptFrom > now) wakeAt = acceptFrom;
    for (const auto& connection : connections)
      wakeAt = std::min(wakeAt.value_or(connection.deadline), connection.deadline);
    std::vector<pollfd> watched{{wake_.get(), POLLIN, 0}, {acceptFrom <= now ? listening_.get() : -1, POLLIN, 0}};
    for (const auto& connection : connections) watched.push_back({connection.fd.get(), POLLIN, 0});
    if (::poll(watched.data(), watched.size(), wakeAt ? millisecondsUntil(*wakeAt, now) : -1) < 0 && errno != EINTR)
      return;
    if (watched[0].revents != 0) return;
    readConnections(connections, std::span(watched).subspan(2));
    if (watched[1].revents != 0) acceptFrom = acceptConnections(connections);
  }
}

// Reads what each readable connection has; answers and hands on the complete messages, and closes
// those and every connection that is refused or past its deadline.
void MessageListener::readConnections(std::vector<Connection>& connections, std::span<const pollfd> watched) {
  const Clock::time_point now = Clock::now();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    Connection& connection = connections[i];
    ReadState state = watched[i].revents != 0 ? readAvailable(connection.fd.get(), connection.message, limits_.maxBytes)
                                              : ReadState::open;
    if (state == ReadState::open && now >= connection.deadline) state = ReadState::refused;
    if (state == ReadState::open) {
      if (kept != i) connections[kept] = std::move(connection);
      ++kept;
      continue;
    }
    if (state == ReadState::complete) {
      (void)::send(connection.fd.get(), receipt_.data(), receipt_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      connection.fd.reset();
      received_(std::move(connection.message));
    }
  }
  connections.resize(kept);
}

// Takes every waiting peer; the time from which to accept again.
MessageListener::Clock::time_point MessageListener::acceptConnections(std::vector<Connection>& connections) {
  const Clock::time_point now = Clock::now();
  for (;;) {
    UniqueFd connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? now : now + kAcceptPause;
    }
    if (connections.size() >= limits_.maxConnections || !admit_(connection.get())) continue;
    connections.push_back({std::move(connection), now + limits_.deadline, {}});
  }
}

}  // namespace vorlune::platform::sockets
