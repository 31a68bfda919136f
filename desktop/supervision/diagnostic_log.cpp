#include "desktop/supervision/diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorlune::desktop::supervision {
namespace {

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool isPrivateSingleFile(int fd, struct stat& status) {
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
         status.st_nlink == 1 && ::fchmod(fd, 0600) == 0;
}

// Writes everything, resuming after partial writes and signals; stops at any other error or a
// write of zero bytes.
void writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void appendDiagnostic(const std::filesystem::path& log, std::string_view chunk) {
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it is refused below.
  Descriptor file(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat status {};
  if (file.get() < 0 || !isPrivateSingleFile(file.get(), status)) return;
  if (chunk.size() > kDiagnosticLogCap) chunk = chunk.substr(chunk.size() - kDiagnosticLogCap);
  if (static_cast<std::size_t>(status.st_size) + chunk.size() > kDiagnosticLogCap &&
      ::ftruncate(file.get(), 0) != 0) {
    return;
  }
  writeFully(file.get(), chunk);
}

}  // namespace vorlune::desktop::supervision
