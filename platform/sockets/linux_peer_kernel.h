#pragma once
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
};

}  // namespace vorlune::platform::sockets
