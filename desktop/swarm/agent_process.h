#pragma once
// One launched swarm agent process, watched until it ends. The agent may outlive the application's
// interest in it (the product release leaves it running), so the watcher, not the supervisor,
// holds the last reference: the process is only reaped, never killed when forgotten.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>

#include "platform/files/unique_fd.h"
#include "platform/process/launcher.h"

namespace vorlune::desktop::swarm {

class AgentProcess {
 public:
  // Runs once on the watcher's thread after the process has ended.
  using EndHandler = std::function<void(const AgentProcess* ended)>;

  // Launches `spec` and starts watching; `ended` is told when the process has ended.
  static platform::SystemResult<std::shared_ptr<AgentProcess>> launch(platform::Launcher& launcher,
                                                                      const platform::LaunchSpec& spec,
                                                                      EndHandler ended);

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM through the process handle, while it still runs.
  void terminate();
  // The parent's pipe ends; each can be taken once.
  platform::UniqueFd takeInput() { return std::move(child_->input()); }
  platform::UniqueFd takeOutput() { return std::move(child_->output()); }
  platform::UniqueFd takeError() { return std::move(child_->error()); }

  explicit AgentProcess(std::unique_ptr<platform::Child> child) : child_(std::move(child)), pid_(child_->pid()) {}

 private:
  static void watch(std::shared_ptr<AgentProcess> process, EndHandler ended);

  // Polling and signalling share the lock, so a signal never reaches a reaped (and reused) id.
  std::mutex mutex_;
  std::unique_ptr<platform::Child> child_;
  pid_t pid_;
  bool ended_ = false;
};

}  // namespace vorlune::desktop::swarm
