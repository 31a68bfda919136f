#pragma once
// What the kernel says about the process at the other end of a Unix-domain connection: its
// credentials token, its identifiers, its start, and a retained handle on the process (a pidfd
// here) that tells later whether it still exists. Real: SO_PEERCRED, SO_PEERPIDFD, pidfd_open and
// a pinned /proc/PID. Fake: an in-memory process table (fake_peer_kernel.h).
#include <sys/types.h>

#include <array>
#include <cstdint>

#include "common/result.h"

namespace vorlune::platform::sockets {

// Eight words in the order of an audit token: [0] saved uid, [1] effective uid, [2] effective gid,
// [3] real uid, [4] 0, [5] pid, [6] 0, [7] pid version. The effective ids are those the peer had
// when it connected; the others are read when the token is read.
struct PeerToken {
  std::array<std::uint32_t, 8> words{};
  friend bool operator==(const PeerToken&, const PeerToken&) = default;
  pid_t pid() const { return static_cast<pid_t>(words[5]); }
  uid_t effectiveUid() const { return words[1]; }
  uid_t realUid() const { return words[3]; }
  std::int32_t pidVersion() const { return static_cast<std::int32_t>(words[7]); }
};

// Identifiers of a process. unique is the start time in clock ticks shifted above the 22 bits of
// the largest pid, joined with the pid: one value per process for the life of the boot. The pid
// version (which the kernel here does not keep) is the low 31 bits of the start time in ticks.
// uuid holds the device and inode of the running executable.
struct UniqueIdentifiers {
  std::array<std::uint8_t, 16> uuid{};
  std::uint64_t unique = 0;
  std::uint64_t parentUnique = 0;
  std::int32_t version = 0;
  std::int32_t originalParentVersion = 0;
  std::array<std::uint64_t, 2> reserved{};
};

// The ids and start of a process; the start is counted from boot.
struct ProcessStart {
  pid_t pid = 0;
  pid_t parent = 0;
  uid_t uid = 0;
  uid_t ruid = 0;
  uid_t svuid = 0;
  std::uint64_t seconds = 0;
  std::uint64_t microseconds = 0;
};

struct TaskRights {
  bool send = false;  // the handle names a process
  bool dead = false;  // that process has exited
};

class PeerKernel {
 public:
  virtual ~PeerKernel() = default;
  virtual Result<PeerToken, SystemError> peerToken(int connection) = 0;
  virtual Result<UniqueIdentifiers, SystemError> uniqueIdentifiers(pid_t pid) = 0;
  virtual Result<ProcessStart, SystemError> processStart(pid_t pid) = 0;
  // A handle on the process, kept until releaseTask.
  virtual Result<int, SystemError> openTask(pid_t pid) = 0;
  virtual Result<TaskRights, SystemError> taskRights(int task) = 0;
  // The pid of the process the handle names; -1 once it has been reaped.
  virtual Result<pid_t, SystemError> taskPid(int task) = 0;
  virtual void releaseTask(int task) = 0;
  // One observation asks several questions about the same processes. Between these two calls a
  // kernel may answer them from one reading of each process's facts; by default every question
  // reads afresh.
  virtual void beginObservation() {}
  virtual void endObservation() {}
};

std::uint64_t uniqueProcessId(pid_t pid, std::uint64_t startTicks);
std::int32_t pidVersion(std::uint64_t startTicks);

}  // namespace vorlune::platform::sockets
