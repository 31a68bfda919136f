#pragma once
// The desktop service's child process: started with an exact argument list and environment, its
// three standard streams on pipes, nothing else inherited, and watched through a pidfd so that
// signals never reach a recycled process identifier.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/queue/clock.h"

namespace vorlune::desktop::service {

class ServiceProcess {
 public:
  struct Spec {
    std::filesystem::path executable;
    std::vector<std::string> arguments;    // after argv[0], which is the executable's path
    std::vector<std::string> environment;  // "NAME=value", exactly these
  };

  static Result<std::unique_ptr<ServiceProcess>, SystemError> launch(const Spec& spec);
  // Kills a child that still runs and reaps it.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  int output() const { return output_; }
  int errors() const { return errors_; }

  // Writes everything to standard input, then closes it.
  Result<void, SystemError> writeInputAndClose(std::string_view bytes);
  // True until the child has exited (then it is reaped). Safe from any thread.
  bool running();
  // Waits at most `limit` for the child to exit; true when it has.
  bool waitForExit(platform::Duration limit);
  void signal(int number);

 private:
  ServiceProcess() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::mutex mutex_;  // guards exited_ and the reaping
  bool exited_ = false;
};

}  // namespace vorlune::desktop::service
