#pragma once
// Short whole messages from the connections of a listening stream socket: a peer connects, writes
// its message, shuts its side down and waits for a receipt. The connections are read on a thread of
// the listener's own, each within one deadline for the whole connection and one size limit, so a
// peer that trickles its bytes or sends nothing holds only its own connection, never the thread
// that asked for the messages nor the other peers.
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "platform/files/descriptor_io.h"
#include "platform/files/unique_fd.h"

namespace vorlune::platform::sockets {

struct MessageLimits {
  std::chrono::milliseconds deadline;  // from the accept to the end of the message
  std::size_t maxBytes;                // a longer message is not heard
  std::size_t maxConnections;          // open at once; further peers are closed unheard
};

class MessageListener {
 public:
  // Decides on an accepted connection before anything is read (who the peer is).
  using Admit = std::function<bool(int connection)>;
  // A whole message; called on the listener's thread, one message at a time.
  using Received = std::function<void(std::string message)>;

  // Takes over `listening` and starts reading. Each complete message is answered with `receipt`
  // before `received` sees it; a connection that is refused, too long or too slow is closed unheard.
  static SystemResult<std::unique_ptr<MessageListener>> start(UniqueFd listening, MessageLimits limits,
                                                              std::string receipt, Admit admit, Received received);
  // Stops the thread and closes the socket and every open connection; `received` is not called again.
  ~MessageListener();
  MessageListener(const MessageListener&) = delete;
  MessageListener& operator=(const MessageListener&) = delete;

 private:
  struct Connection;
  MessageListener(UniqueFd listening, UniqueFd wake, MessageLimits limits, std::string receipt, Admit admit,
                  Received received);
  using Clock = std::chrono::steady_clock;
  void run();
  void readConnections(std::vector<Connection>& connections, std::span<const pollfd> watched);
  Clock::time_point acceptConnections(std::vector<Connection>& connections);

  UniqueFd listening_;
  UniqueFd wake_;  // an eventfd: written once to stop the thread
  MessageLimits limits_;
  std::string receipt_;
  Admit admit_;
  Received received_;
  std::thread thread_;
};

}  // namespace vorlune::platform::sockets
