#pragma once
// The desktop service's child process as its supervisor uses it: launched through the platform
// launcher with its three standard streams on pipes, asked from several threads whether it still
// runs, signalled through its pidfd.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "common/result.h"
#include "platform/process/launcher.h"
#include "platform/queue/clock.h"

namespace vorlune::desktop::service {

class ServiceProcess {
 public:
  // `spec`'s streams are set to pipes here.
  static Result<std::unique_ptr<ServiceProcess>, SystemError> launch(platform::Launcher& launcher,
                                                                     platform::LaunchSpec spec);

  pid_t pid() const { return pid_; }
  // The read ends of standard output and standard error.
  int output() const { return output_.get(); }
  int errors() const { return errors_.get(); }

  // Writes everything to standard input, then closes it.
  Result<void, SystemError> writeInputAndClose(std::string_view bytes);
  // True until the child has ended. Safe from any thread.
  bool running();
  // Waits at most `limit` for the child to end; true when it has.
  bool waitForExit(platform::Duration limit);
  void signal(int number);

 private:
  explicit ServiceProcess(std::unique_ptr<platform::Child> child);
  std::mutex mutex_;  // the child object is not shared between threads on its own
  std::unique_ptr<platform::Child> child_;
  pid_t pid_;
  platform::UniqueFd input_;
  platform::UniqueFd output_;
  platform::UniqueFd errors_;
};

}  // namespace vorlune::desktop::service
