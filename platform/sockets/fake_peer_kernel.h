#pragma once
// An in-memory process table behind the PeerKernel interface: processes are started, connected,
// changed and ended by the test, pids can be reused.
#include <map>

#include "platform/sockets/peer_kernel.h"

namespace vorlune::platform::sockets {

class FakePeerKernel final : public PeerKernel {
 public:
  struct Ids {
    uid_t euid = 1000;
    uid_t ruid = 1000;
    uid_t svuid = 1000;
  };
  // Starts a process under `pid` (taking over the pid of one that has ended) with a start time
  // later than every earlier one.
  void start(pid_t pid, Ids ids);
  // A connection from the live process `pid`; its effective ids are fixed now.
  int connect(pid_t pid);
  // Ends the process; it is reaped at once.
  void end(pid_t pid);
  void setIds(pid_t pid, Ids ids);

  Result<PeerToken, SystemError> peerToken(int connection) override;
  Result<UniqueIdentifiers, SystemError> uniqueIdentifiers(pid_t pid) override;
  Result<ProcessStart, SystemError> processStart(pid_t pid) override;
  Result<int, SystemError> openTask(pid_t pid) override;
  Result<TaskRights, SystemError> taskRights(int task) override;
  Result<pid_t, SystemError> taskPid(int task) override;
  void releaseTask(int task) override;
  int openTasks() const { return static_cast<int>(tasks_.size()); }

 private:
  struct Process {
    Ids ids;
    std::uint64_t startTicks = 0;
    bool alive = false;
  };
  struct Connection {
    pid_t pid = 0;
    std::uint64_t startTicks = 0;
    uid_t euid = 0;
  };
  struct Task {
    pid_t pid = 0;
    std::uint64_t startTicks = 0;
  };
  const Process* live(pid_t pid) const;

  std::map<pid_t, Process> processes_;
  std::map<int, Connection> connections_;
  std::map<int, Task> tasks_;
  std::uint64_t clock_ = 1000;
  int nextHandle_ = 100;
};

}  // namespace vorlune::platform::sockets
