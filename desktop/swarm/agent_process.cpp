#include "desktop/swarm/agent_process.h"

#include <signal.h>

#include <chrono>
#include <thread>

namespace vorlune::desktop::swarm {
namespace {

// How often the watcher looks; the end of an agent is noticed at most this late.
constexpr auto kWatchInterval = std::chrono::milliseconds(20);

}  // namespace

platform::SystemResult<std::shared_ptr<AgentProcess>> AgentProcess::launch(platform::Launcher& launcher,
                                                                           const platform::LaunchSpec& spec,
                                                                           EndHandler ended) {
  VORLUNE_ASSIGN_OR_RETURN(std::unique_ptr<platform::Child> child, launcher.launch(spec));
  auto process = std::make_shared<AgentProcess>(std::move(child));
  std::thread(watch, process, std::move(ended)).detach();
  return process;
}

bool AgentProcess::running() {
  std::lock_guard lock(mutex_);
  return !ended_;
}

void AgentProcess::terminate() {
  std::lock_guard lock(mutex_);
  if (!ended_) (void)child_->signal(SIGTERM);
}

void AgentProcess::watch(std::shared_ptr<AgentProcess> process, EndHandler ended) {
  for (;;) {
    {
      std::lock_guard lock(process->mutex_);
      auto status = process->child_->poll();
      // A process that cannot be polled any more is as good as gone to its supervisor.
      if (!status || status->has_value()) {
        process->ended_ = true;
        break;
      }
    }
    std::this_thread::sleep_for(kWatchInterval);
  }
  ended(process.get());
}

}  // namespace vorlune::desktop::swarm
