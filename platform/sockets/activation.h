#pragma once
// Socket activation in the service manager's convention: the manager passes listening sockets as
// descriptors 3, 4, ... and describes them in LISTEN_PID (the process meant), LISTEN_FDS (how many)
// and LISTEN_FDNAMES (their names, separated by ':').
#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace vorlune::platform::sockets {

struct ActivationVariables {
  std::optional<std::string_view> listenPid;
  std::optional<std::string_view> listenFds;
  std::optional<std::string_view> listenFdNames;
};

// At most this many descriptors are taken from an activation.
inline constexpr int kMaxActivatedSockets = 64;

// The descriptors named `name`, in order; nullopt when the variables do not describe an activation
// of process `self` (absent, another pid, malformed counts, names that do not match the count).
std::optional<std::vector<int>> activatedDescriptors(const ActivationVariables& variables, pid_t self,
                                                     std::string_view name);

// The same for this process, read from its environment; the three variables are removed afterwards
// so that nothing the process might start could believe the sockets were meant for it.
std::optional<std::vector<int>> takeActivatedSockets(std::string_view name);

}  // namespace vorlune::platform::sockets
