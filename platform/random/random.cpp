/*
 * Reads random bytes from the kernel in a retry loop and shapes sixteen of them into a hyphenated
 * version 4 UUID.
 */
#include "platform/random/random.h"

#include <sys/random.h>

#include <array>
#include <cctype>
#include <cerrno>

#include "common/text.h"

namespace vorlune::platform {

bool fillSecureRandom(std::span<std::uint8_t> into) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    ssize_t got = ::getrandom(into.data() + filled, into.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // A call interrupted by a signal is retried. Any other error, or a call that returns zero
    // bytes, ends with false instead of looping.
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> newUuid(UuidCase letters) {
  std::array<std::uint8_t, 16> bytes{};
  if (!fillSecureRandom(bytes)) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(bytes);
  // The 32 hex digits are cut at 8, 12, 16 and 20 into the 8-4-4-4-12 groups.
  std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                     "-" + hex.substr(20);
  if (letters == UuidCase::upper) {
    for (char& c : uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return uuid;
}

}  // namespace vorlune::platform
