#pragma once
// League join links reach the running instance: a link starts a new process, which, when an
// instance already runs, hands its links over a Unix socket in the state directory and exits.
// Only a peer of the same user is heard (SO_PEERCRED); the socket itself is 0600 in a 0700 folder.
// The connections are read off the main loop, each within 2 s and 64 KiB in all, so no peer can
// hold the window; the links reach the main queue.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/files/descriptor_io.h"
#include "platform/files/directory.h"
#include "platform/queue/serial_queue.h"
#include "platform/sockets/message_listener.h"

namespace vorlune::desktop::app {

inline constexpr const char* kJoinLinkSocket = "desktop-links.sock";
inline constexpr std::string_view kLinkScheme = "vorlune:";

// Arguments that are links of our scheme, in order.
std::vector<std::string> linkArguments(const std::vector<std::string>& arguments);

class JoinLinkListener {
 public:
  using Links = std::function<void(std::vector<std::string> links)>;

  // Replaces whatever has the socket's name (call it only while holding the instance lock). The
  // links of each connection are handed to `links` on `main`. A peer of another user, or one that
  // cannot be identified, is closed unheard, and so is one that has not sent its whole message
  // (at most 64 KiB) within 2 s of being accepted.
  static platform::SystemResult<JoinLinkListener> listen(const platform::Directory& stateDirectory,
                                                         platform::SerialQueue& main, Links links);
  // Destroying the listener stops reading and closes every connection; links already read may
  // still be on their way through `main`, which must outlive the listener.

 private:
  explicit JoinLinkListener(std::unique_ptr<platform::sockets::MessageListener> reader) : reader_(std::move(reader)) {}
  std::unique_ptr<platform::sockets::MessageListener> reader_;
};

// Sends `links` to the running instance and waits for its receipt.
platform::SystemStatus forwardJoinLinks(const platform::Directory& stateDirectory,
                                        const std::vector<std::string>& links);

}  // namespace vorlune::desktop::app
