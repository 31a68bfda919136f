#include "desktop/session_token.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "common/text.h"

namespace vorlune::desktop {

bool fillSecureRandom(std::span<std::uint8_t> into) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    ssize_t got = ::getrandom(into.data() + filled, into.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> secureToken() {
  std::array<std::uint8_t, 32> bytes{};
  if (!fillSecureRandom(bytes)) return std::nullopt;
  std::string token = to_hex(bytes);
  bytes.fill(0);
  return token;
}

std::optional<std::string> newLowerUuid() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fillSecureRandom(bytes)) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace vorlune::desktop
