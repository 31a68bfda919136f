#include "desktop/supervision/diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/descriptor_io.h"
#include "platform/files/unique_fd.h"

namespace vorlune::desktop::supervision {
namespace {

bool isPrivateSingleFile(int fd, struct stat& status) {
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1 &&
         ::fchmod(fd, 0600) == 0;
}

}  // namespace

void appendDiagnostic(const std::filesystem::path& log, std::string_view chunk) {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it is refused below.
  platform::UniqueFd file(
      ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat status {};
  if (file.get() < 0 || !isPrivateSingleFile(file.get(), status)) return;
  if (chunk.size() > kDiagnosticLogCap) chunk = chunk.substr(chunk.size() - kDiagnosticLogCap);
  if (static_cast<std::size_t>(status.st_size) + chunk.size() > kDiagnosticLogCap && ::ftruncate(file.get(), 0) != 0) {
    return;
  }
  (void)platform::writeAll(file.get(), chunk);  // stops at an error or a write of nothing
}

}  // namespace vorlune::desktop::supervision
