#include "platform/process/standard_descriptors.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/process/pinned_process.h"

namespace vorlune::platform {

void ensure_standard_descriptors(int failure_status) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so the lowest free one is `fd`.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened == fd) continue;
    if (opened >= 0) ::close(opened);
    ::_exit(failure_status);
  }
}

void ignore_file_size_limit_signal() { ::signal(SIGXFSZ, SIG_IGN); }

bool make_process_non_dumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::prctl(PR_GET_DUMPABLE) == 0; }

bool process_is_traced() {
  const auto self = PinnedProcess::pin(::getpid());
  const auto record = self ? self->record() : std::nullopt;
  // Unreadable or unreported counts as traced: nothing then tells us we are not.
  return !record || !record->tracerPid || *record->tracerPid != 0;
}

}  // namespace vorlune::platform
