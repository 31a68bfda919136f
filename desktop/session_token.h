#pragma once
#include <optional>
#include <string>

namespace vorlune::desktop {

// A session token: 32 bytes from getrandom as 64 lower-case hexadecimal digits; none when the
// system's generator fails (the caller reports HostError serviceLaunch).
std::optional<std::string> secureToken();

}  // namespace vorlune::desktop
