#include "signer/output.h"

#include <unistd.h>

#include <cerrno>

namespace vorlune::signer {

bool writeAll(int fd, std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void rejectRequest() {
  static constexpr std::string_view kLine = "device signer rejected request\n";
  (void)writeAll(STDERR_FILENO, kLine);
  ::_exit(1);
}

}  // namespace vorlune::signer
