#pragma once
// League join links reach the running instance: a link starts a new process, which, when an
// instance already runs, hands its links over a Unix socket in the state directory and exits.
// Only a peer of the same user is heard (SO_PEERCRED); the socket itself is 0600 in a 0700 folder.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/files/descriptor_io.h"
#include "platform/files/directory.h"
#include "platform/files/unique_fd.h"

namespace vorlune::desktop::app {

inline constexpr const char* kJoinLinkSocket = "desktop-links.sock";
inline constexpr std::string_view kLinkScheme = "vorlune:";

// Arguments that are links of our scheme, in order.
std::vector<std::string> linkArguments(const std::vector<std::string>& arguments);

class JoinLinkListener {
 public:
  // Replaces whatever has the socket's name (call it only while holding the instance lock).
  static platform::SystemResult<JoinLinkListener> listen(const platform::Directory& stateDirectory);

  int fd() const { return socket_.get(); }
  // Accepts one connection and reads the links it sends (at most 64 KiB, 2 s). A peer of another
  // user, or one that cannot be identified, is closed unheard.
  std::vector<std::string> acceptLinks() const;

 private:
  explicit JoinLinkListener(platform::UniqueFd socket) : socket_(std::move(socket)) {}
  platform::UniqueFd socket_;
};

// Sends `links` to the running instance and waits for its receipt.
platform::SystemStatus forwardJoinLinks(const platform::Directory& stateDirectory,
                                        const std::vector<std::string>& links);

}  // namespace vorlune::desktop::app
