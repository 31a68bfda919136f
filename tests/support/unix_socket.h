#pragma once
// A test's client end of a Unix stream socket, for peers of the program's listeners.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>

#include "platform/files/unique_fd.h"

namespace vorlune::testing {

// A connection to the Unix socket at `path`, or none.
inline platform::UniqueFd connectToUnixSocket(const std::filesystem::path& path) {
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

}  // namespace vorlune::testing
