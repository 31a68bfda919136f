#pragma once
// Socket activation by the service manager's convention (LISTEN_PID, LISTEN_FDS,
// LISTEN_FDNAMES): exactly one listening stream socket, bound to the policy socket's path.
#include <string_view>

#include "keeper/keeper_error.h"

namespace vorlune::keeper {

inline constexpr std::string_view kLaunchSocketName = "PolicyReadback";

struct Activated {
  int fd = -1;
  Validation code = kUnchanged;
};

Activated activate_listener(std::string_view socket_path);

}  // namespace vorlune::keeper
