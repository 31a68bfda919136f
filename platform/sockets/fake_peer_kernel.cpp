/*
 * Each start stamps the pid with a start tick 7 above the previous one, so the first start gets
 * 1007. Connections and task handles copy the pid and its start tick. Later lookups compare these
 * copies with the live entry, which is how an ended or reused pid shows up. Connection and task
 * handles share one counter that starts at 101.
 */
#include "platform/sockets/fake_peer_kernel.h"

#include <cerrno>

namespace vorlune::platform::sockets {

namespace {
constexpr std::uint64_t kTicksPerSecond = 100;
}

void FakePeerKernel::start(pid_t pid, Ids ids) { processes_[pid] = Process{ids, clock_ += 7, true}; }

int FakePeerKernel::connect(pid_t pid) {
  const Process* process = live(pid);
  if (process == nullptr) return -1;
  // The effective uid is copied here, so a later setIds changes the token's saved and real uids
  // but not its effective one.
  connections_[++nextHandle_] = Connection{pid, process->startTicks, process->ids.euid};
  return nextHandle_;
}

// The entry stays, marked dead, so a later start can reuse the pid. An unknown pid gets a dead
// entry.
void FakePeerKernel::end(pid_t pid) { processes_[pid].alive = false; }

void FakePeerKernel::setIds(pid_t pid, Ids ids) { processes_[pid].ids = ids; }

const FakePeerKernel::Process* FakePeerKernel::live(pid_t pid) const {
  auto found = processes_.find(pid);
  return found == processes_.end() || !found->second.alive ? nullptr : &found->second;
}

Result<PeerToken, SystemError> FakePeerKernel::peerToken(int connection) {
  auto found = connections_.find(connection);
  if (found == connections_.end()) return SystemError{EBADF, "getsockopt SO_PEERCRED"};
  const Connection& c = found->second;
  const Process* process = live(c.pid);
  if (process == nullptr || process->startTicks != c.startTicks) return SystemError{ESRCH, "peer pidfd"};
  PeerToken token;
  // The word layout follows LinuxPeerKernel::peerToken, with 0 where that one puts the group id.
  token.words = {process->ids.svuid,
                 c.euid,
                 0,
                 process->ids.ruid,
                 0,
                 static_cast<std::uint32_t>(c.pid),
                 0,
                 static_cast<std::uint32_t>(pidVersion(c.startTicks))};
  return token;
}

Result<UniqueIdentifiers, SystemError> FakePeerKernel::uniqueIdentifiers(pid_t pid) {
  const Process* process = live(pid);
  if (process == nullptr) return SystemError{ESRCH, "open /proc/PID"};
  UniqueIdentifiers ids;
  ids.unique = uniqueProcessId(pid, process->startTicks);
  ids.version = pidVersion(process->startTicks);
  return ids;
}

Result<ProcessStart, SystemError> FakePeerKernel::processStart(pid_t pid) {
  const Process* process = live(pid);
  if (process == nullptr) return SystemError{ESRCH, "open /proc/PID"};
  // With 100 ticks per second, start tick 1007 gives 10 seconds and 70000 microseconds.
  return ProcessStart{pid,
                      1,
                      process->ids.euid,
                      process->ids.ruid,
                      process->ids.svuid,
                      process->startTicks / kTicksPerSecond,
                      process->startTicks % kTicksPerSecond * (1000000 / kTicksPerSecond)};
}

Result<int, SystemError> FakePeerKernel::openTask(pid_t pid) {
  const Process* process = live(pid);
  if (process == nullptr) return SystemError{ESRCH, "pidfd_open"};
  tasks_[++nextHandle_] = Task{pid, process->startTicks};
  return nextHandle_;
}

Result<TaskRights, SystemError> FakePeerKernel::taskRights(int task) {
  auto found = tasks_.find(task);
  if (found == tasks_.end()) return SystemError{EBADF, "fcntl F_GETFD"};
  const Process* process = live(found->second.pid);
  // The handle is always sendable. It is dead once its process has ended or its pid holds a newer
  // process.
  return TaskRights{true, process == nullptr || process->startTicks != found->second.startTicks};
}

Result<pid_t, SystemError> FakePeerKernel::taskPid(int task) {
  auto found = tasks_.find(task);
  if (found == tasks_.end()) return SystemError{EBADF, "pidfd fdinfo"};
  const Process* process = live(found->second.pid);
  // As with a reaped pidfd's fdinfo, a gone process yields pid -1 as a value, not an error.
  if (process == nullptr || process->startTicks != found->second.startTicks) return pid_t{-1};
  return found->second.pid;
}

void FakePeerKernel::releaseTask(int task) { tasks_.erase(task); }

}  // namespace vorlune::platform::sockets
