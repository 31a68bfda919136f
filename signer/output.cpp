/*
 * Writes to standard output and error for the signer; rejectRequest writes its one fixed line,
 * then ends through _exit(1), skipping exit handlers and destructors.
 */
#include "signer/output.h"

#include <unistd.h>

#include "platform/files/descriptor_io.h"

namespace vorlune::signer {

bool writeAll(int fd, std::span<const char> bytes) {
  return bool(platform::writeAll(fd, std::string_view(bytes.data(), bytes.size())));
}

void rejectRequest() {
  static constexpr std::string_view kLine = "device signer rejected request\n";
  (void)writeAll(STDERR_FILENO, kLine);
  ::_exit(1);
}

}  // namespace vorlune::signer
