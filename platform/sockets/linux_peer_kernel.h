/*
 * Declares the Linux PeerKernel. Its observation counter and two caches let repeated lookups
 * inside one observation reuse a single /proc read per pid and a single fdinfo read per task
 * handle.
 */
#pragma once
#include <optional>
#include <utility>
#include <vector>

#include "platform/process/pinned_process.h"
#include "platform/sockets/peer_kernel.h"

namespace vorlune::platform::sockets {

class LinuxPeerKernel final : public PeerKernel {
 public:
  Result<PeerToken, SystemError> peerToken(int connection) override;
  Result<UniqueIdentifiers, SystemError> uniqueIdentifiers(pid_t pid) override;
  Result<ProcessStart, SystemError> processStart(pid_t pid) override;
  Result<int, SystemError> openTask(pid_t pid) override;
  Result<TaskRights, SystemError> taskRights(int task) override;
  Result<pid_t, SystemError> taskPid(int task) override;
  void releaseTask(int task) override;
  // Within an observation each process's /proc record, and the process each task handle names,
  // is read once.
  void beginObservation() override { ++observing_; }
  void endObservation() override;

 private:
  Result<ProcessRecord, SystemError> recordOf(pid_t pid);
  Result<ProcessRecord, SystemError> recordThrough(const PinnedProcess& pinned);
  const ProcessRecord* heldRecord(pid_t pid) const;
  void hold(const ProcessRecord& record);
  std::optional<pid_t> pidOfTask(int task);

  // Depth of nested observations. Caching happens only while it is above zero.
  int observing_ = 0;
  std::vector<ProcessRecord> held_;
  // Each task handle is paired with the pid its fdinfo named, or with nullopt when the fdinfo was
  // unreadable.
  std::vector<std::pair<int, std::optional<pid_t>>> heldTasks_;
};

}  // namespace vorlune::platform::sockets
