#pragma once
#include <span>
#include <string_view>

namespace vorlune::signer {

// Writes every byte to `fd`, retrying short writes and interruptions; false on any failure
// (a closed pipe included: SIGPIPE is ignored so that it shows up here).
bool writeAll(int fd, std::span<const char> bytes);
inline bool writeAll(int fd, std::string_view text) {
  return writeAll(fd, std::span<const char>(text.data(), text.size()));
}

// The one line every failure ends in, then exit status 1.
[[noreturn]] void rejectRequest();

}  // namespace vorlune::signer
