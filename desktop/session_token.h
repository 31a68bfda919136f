#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vorlune::desktop {

// Fills `into` from getrandom; false when the system's generator fails.
bool fillSecureRandom(std::span<std::uint8_t> into);

// A session token: 32 bytes from getrandom as 64 lower-case hexadecimal digits; none when the
// system's generator fails (the caller reports HostError serviceLaunch).
std::optional<std::string> secureToken();

// A new random (version 4) UUID in lower case; none when the generator fails.
std::optional<std::string> newLowerUuid();

}  // namespace vorlune::desktop
