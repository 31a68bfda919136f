#include "platform/sockets/private_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace vorlune::platform::sockets {
namespace {

// Reached through the folder's descriptor, so a long or changing path above it does not matter.
SystemResult<sockaddr_un> addressIn(int folder, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int length =
      std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder, name.c_str());
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof address.sun_path) {
    return SystemError{ENAMETOOLONG, "address of " + name};
  }
  return address;
}

// A fresh folder beside the socket's place that only the user can enter; its name.
SystemResult<std::string> makeStagingFolder(const Directory& folder, const std::string& name) {
  const std::string leaf = "." + name + ".XXXXXX";
  std::string pattern = "/proc/self/fd/" + std::to_string(folder.fd()) + "/" + leaf;
  if (::mkdtemp(pattern.data()) == nullptr) return lastSystemError("mkdtemp");
  return pattern.substr(pattern.size() - leaf.size());
}

// Removes the staging folder with the socket's name in it, if that is still there.
class StagingRemoval {
 public:
  StagingRemoval(const Directory& parent, std::string staging, std::string name)
      : parent_(parent), staging_(std::move(staging)), name_(std::move(name)) {}
  StagingRemoval(const StagingRemoval&) = delete;
  StagingRemoval& operator=(const StagingRemoval&) = delete;
  ~StagingRemoval() {
    (void)::unlinkat(parent_.fd(), (staging_ + "/" + name_).c_str(), 0);
    (void)::unlinkat(parent_.fd(), staging_.c_str(), AT_REMOVEDIR);
  }

 private:
  const Directory& parent_;
  std::string staging_;
  std::string name_;
};

}  // namespace

SystemResult<UniqueFd> listenPrivately(const Directory& folder, const std::string& name, int backlog) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return lastSystemError("socket");
  VORLUNE_ASSIGN_OR_RETURN(const std::string staging, makeStagingFolder(folder, name));
  const StagingRemoval removal(folder, staging, name);
  VORLUNE_ASSIGN_OR_RETURN(const Directory inside, folder.openFolder(staging, Ownership::ownedByUser));
  // mkdtemp asks for 0700, which the umask may have narrowed; nobody else could enter it at any time.
  VORLUNE_TRY(inside.setMode(0700));
  VORLUNE_ASSIGN_OR_RETURN(const sockaddr_un address, addressIn(inside.fd(), name));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return lastSystemError("bind");
  }
  if (::fchmodat(inside.fd(), name.c_str(), 0600, 0) != 0) return lastSystemError("chmod");
  if (::listen(socket.get(), backlog) != 0) return lastSystemError("listen");
  if (::renameat(inside.fd(), name.c_str(), folder.fd(), name.c_str()) != 0) {
    return lastSystemError("rename");
  }
  return socket;
}

}  // namespace vorlune::platform::sockets
