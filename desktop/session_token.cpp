#include "desktop/session_token.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "common/text.h"

namespace vorlune::desktop {

std::optional<std::string> secureToken() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  std::string token = to_hex(bytes);
  bytes.fill(0);
  return token;
}

}  // namespace vorlune::desktop
