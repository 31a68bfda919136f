/*
 * Draws bytes from the platform's secure generator and turns 32 of them into a hexadecimal session
 * token. It also makes lower-case UUIDs.
 */
#include "desktop/session_token.h"

#include <array>

#include "common/text.h"
#include "platform/random/random.h"

namespace vorlune::desktop {

bool fillSecureRandom(std::span<std::uint8_t> into) { return platform::fillSecureRandom(into); }

std::optional<std::string> secureToken() {
  std::array<std::uint8_t, 32> bytes{};
  if (!fillSecureRandom(bytes)) return std::nullopt;
  std::string token = to_hex(bytes);
  // Zeroes the raw bytes; only the hexadecimal text remains.
  bytes.fill(0);
  return token;
}

std::optional<std::string> newLowerUuid() { return platform::newUuid(platform::UuidCase::lower); }

}  // namespace vorlune::desktop
