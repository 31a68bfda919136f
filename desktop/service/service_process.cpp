/*
 * Wraps the launched desktop service. launch forces all three standard streams onto pipes, and the
 * constructor takes their parent ends out of the child. writeInputAndClose sends the input once.
 * running and signal go through mutex_ so several threads can use the child object, and
 * waitForExit polls running.
 */
#include "desktop/service/service_process.h"

#include <chrono>
#include <thread>

namespace vorlune::desktop::service {

Result<std::unique_ptr<ServiceProcess>, SystemError> ServiceProcess::launch(platform::Launcher& launcher,
                                                                            platform::LaunchSpec spec) {
  // Replaces whatever streams the caller set in `spec`.
  spec.streams = {platform::StreamSetup::pipe(), platform::StreamSetup::pipe(), platform::StreamSetup::pipe()};
  VORLUNE_ASSIGN_OR_RETURN(std::unique_ptr<platform::Child> child, launcher.launch(spec));
  // The constructor is private, hence `new` rather than make_unique.
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(std::move(child)));
}

// child_ is declared before pid_ and the streams, so it is set first and they can be taken from
// it. The pid is kept so that pid() needs no lock.
ServiceProcess::ServiceProcess(std::unique_ptr<platform::Child> child)
    : child_(std::move(child)),
      pid_(child_->pid()),
      input_(std::move(child_->input())),
      output_(std::move(child_->output())),
      errors_(std::move(child_->error())) {}

Result<void, SystemError> ServiceProcess::writeInputAndClose(std::string_view bytes) {
  auto written = platform::writeAll(input_.get(), bytes);
  if (!written) {
    // After a failed write, the input pipe is closed anyway.
    input_.reset();
    return written.error();
  }
  // release hands the descriptor to close, so UniqueFd does not close it a second time; EINTR is
  // not reported as a failure.
  if (::close(input_.release()) != 0 && errno != EINTR) {
    return platform::lastSystemError("close of the desktop service's standard input");
  }
  return {};
}

bool ServiceProcess::running() {
  std::lock_guard lock(mutex_);
  auto status = child_->poll();
  // A failed poll reads as not running; an empty inner status means the child is still alive.
  return status && !status->has_value();
}

bool ServiceProcess::waitForExit(platform::Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // The check runs every 5 ms, so a return can lag the child's end by about that much.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ServiceProcess::signal(int number) {
  // The result of the signal is ignored.
  std::lock_guard lock(mutex_);
  (void)child_->signal(number);
}

}  // namespace vorlune::desktop::service
