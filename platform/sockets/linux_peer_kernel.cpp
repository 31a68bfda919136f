/*
 * Implements PeerKernel on Linux through SO_PEERCRED, pidfds, pidfd fdinfo and pinned /proc
 * records. peerToken reads the peer's credentials, takes a pidfd and reads the record, then
 * confirms through the pidfd that the same process is still alive. Between beginObservation and
 * the matching endObservation, records and task pids are read once and then served from held_ and
 * heldTasks_.
 */
#include "platform/sockets/linux_peer_kernel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "platform/files/descriptor_io.h"
#include "platform/files/unique_fd.h"
#include "platform/process/pinned_process.h"

#ifndef SO_PEERPIDFD
// This definition is used when the system headers lack the option. A kernel without the option
// fails with ENOPROTOOPT, which peerPidfd handles.
#define SO_PEERPIDFD 77
#endif

namespace vorlune::platform::sockets {

namespace {

constexpr int kPidBits = 22;  // pids stay below 2^22 (PID_MAX_LIMIT)

SystemError systemError(int code, const char* operation) { return SystemError{code, operation}; }

std::uint64_t ticksPerSecond() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // sysconf can fail, and 100 ticks per second is used then.
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

constexpr std::size_t kMaxFdinfo = 16 * 1024;

// The "Pid:" line of a pidfd's fdinfo: the process it names, -1 once reaped. The descriptor is
// our own, so /proc/self reaches it without pinning anything.
std::optional<pid_t> pidOfPidfd(int pidfd) {
  const std::string entry = "/proc/self/fdinfo/" + std::to_string(pidfd);
  const UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  auto text = readToEnd(fd.get(), kMaxFdinfo);
  if (!text) return std::nullopt;
  const auto at = text->find("\nPid:");
  if (at == std::string::npos) return std::nullopt;
  // Skips the newline and "Pid:", then any spaces and tabs. A line "Pid:\t-1" gives -1 for a
  // reaped process.
  std::size_t begin = at + 5;
  while (begin < text->size() && ((*text)[begin] == ' ' || (*text)[begin] == '\t')) ++begin;
  const std::size_t end = text->find('\n', begin);
  pid_t pid = 0;
  const char* first = text->data() + begin;
  const char* last = text->data() + (end == std::string::npos ? text->size() : end);
  auto [stop, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || stop != last) return std::nullopt;
  return pid;
}

bool exited(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  // A pidfd polls readable once its process exits. With a zero timeout this never blocks, and a
  // poll error also counts as exited.
  return ::poll(&entry, 1, 0) != 0;
}

Result<int, SystemError> peerPidfd(int connection, pid_t credentialPid) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd) {
    return pidfd;
  }
  // Only an unknown option falls back to pidfd_open. Any other getsockopt failure is returned with
  // its errno.
  if (errno != ENOPROTOOPT) return systemError(errno, "getsockopt SO_PEERPIDFD");
  // Older kernels: the pid of the credentials, checked against the start time by the caller.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, credentialPid, 0));
  if (fd < 0) return systemError(errno, "pidfd_open");
  return fd;
}

}  // namespace

const ProcessRecord* LinuxPeerKernel::heldRecord(pid_t pid) const {
  for (const auto& record : held_) {
    if (record.pid == pid) return &record;
  }
  return nullptr;
}

void LinuxPeerKernel::hold(const ProcessRecord& record) {
  // Records are kept only while observing, and only the first one for each pid, so repeated reads
  // agree.
  if (observing_ > 0 && heldRecord(record.pid) == nullptr) held_.push_back(record);
}

void LinuxPeerKernel::endObservation() {
  // Observations nest by count. Both caches are emptied when the outermost one ends, and an end
  // without a begin does nothing.
  if (observing_ > 0 && --observing_ == 0) {
    held_.clear();
    heldTasks_.clear();
  }
}

Result<ProcessRecord, SystemError> LinuxPeerKernel::recordThrough(const PinnedProcess& pinned) {
  // A held record wins, so within one observation /proc is read once per pid.
  if (const auto* held = heldRecord(pinned.pid())) return *held;
  auto record = pinned.record();
  if (!record) return systemError(ESRCH, "read /proc/PID/stat");
  hold(*record);
  return *record;
}

Result<ProcessRecord, SystemError> LinuxPeerKernel::recordOf(pid_t pid) {
  if (const auto* held = heldRecord(pid)) return *held;
  auto pinned = PinnedProcess::pin(pid);
  if (!pinned) return systemError(ESRCH, "open /proc/PID");
  return recordThrough(*pinned);
}

std::uint64_t uniqueProcessId(pid_t pid, std::uint64_t startTicks) {
  // Start ticks go above the low 22 bits and the pid below them. Start ticks 5 and pid 1234 give 5
  // * 4194304 + 1234 = 20972754.
  return (startTicks << kPidBits) | static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid));
}

// The mask keeps the low 31 bits, so the version is never negative.
std::int32_t pidVersion(std::uint64_t startTicks) { return static_cast<std::int32_t>(startTicks & 0x7fffffffu); }

Result<PeerToken, SystemError> LinuxPeerKernel::peerToken(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return systemError(errno, "getsockopt SO_PEERCRED");
  }
  if (length != sizeof credentials || credentials.pid <= 0) return systemError(ENOTCONN, "SO_PEERCRED");
  VORLUNE_ASSIGN_OR_RETURN(const int pidfd, peerPidfd(connection, credentials.pid));
  auto record = recordOf(credentials.pid);
  // The record belongs to the peer only if the pidfd still names that pid, alive, after the read.
  const auto named = pidOfPidfd(pidfd);
  // These checks come after the record read. If the pid was reused meanwhile, the pidfd names -1
  // or a process that has exited, so the record is not reported as the peer's.
  const bool gone = exited(pidfd);
  ::close(pidfd);
  if (!record) return record.error();
  if (!named || *named != credentials.pid || gone) return systemError(ESRCH, "peer pidfd");
  PeerToken token;
  // The words are the saved uid, the effective uid and gid from the credentials, the real uid, the
  // pid and the pid version.
  token.words = {record->savedUid,
                 credentials.uid,
                 credentials.gid,
                 record->realUid,
                 0,
                 static_cast<std::uint32_t>(credentials.pid),
                 0,
                 static_cast<std::uint32_t>(pidVersion(record->startTime))};
  return token;
}

Result<UniqueIdentifiers, SystemError> LinuxPeerKernel::uniqueIdentifiers(pid_t pid) {
  auto pinned = PinnedProcess::pin(pid);
  if (!pinned) return systemError(ESRCH, "open /proc/PID");
  auto record = recordThrough(*pinned);
  if (!record) return record.error();
  UniqueIdentifiers ids;
  ids.unique = uniqueProcessId(pid, record->startTime);
  ids.version = pidVersion(record->startTime);
  const int exe = pinned->openExecutable();
  struct stat file {};
  if (exe >= 0 && ::fstat(exe, &file) == 0) {
    const std::uint64_t parts[2] = {static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino)};
    // The uuid holds the little-endian bytes of the device, then the inode: byte 0 is the low byte
    // of st_dev and byte 8 the low byte of st_ino. It is left as initialised when the executable
    // cannot be opened or stat'd.
    for (int i = 0; i < 16; ++i)
      ids.uuid[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(parts[i / 8] >> (8 * (i % 8)));
  }
  if (exe >= 0) ::close(exe);
  // A missing parent leaves the parent fields as initialised instead of failing the call.
  if (auto parent = recordOf(record->parentPid)) {
    ids.parentUnique = uniqueProcessId(record->parentPid, parent->startTime);
    ids.originalParentVersion = pidVersion(parent->startTime);
  }
  // Still the same process once everything was read.
  if (!recordThrough(*pinned)) return systemError(ESRCH, "read /proc/PID/stat");
  return ids;
}

Result<ProcessStart, SystemError> LinuxPeerKernel::processStart(pid_t pid) {
  VORLUNE_ASSIGN_OR_RETURN(const ProcessRecord record, recordOf(pid));
  const std::uint64_t hz = ticksPerSecond();
  ProcessStart start;
  start.pid = record.pid;
  start.parent = record.parentPid;
  start.uid = record.effectiveUid;
  start.ruid = record.realUid;
  start.svuid = record.savedUid;
  start.seconds = record.startTime / hz;
  // With hz 100, start time 1234 gives 12 seconds and 34 * 1000000 / 100 = 340000 microseconds.
  start.microseconds = (record.startTime % hz) * 1000000 / hz;
  return start;
}

Result<int, SystemError> LinuxPeerKernel::openTask(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return systemError(errno, "pidfd_open");
  return fd;
}

std::optional<pid_t> LinuxPeerKernel::pidOfTask(int task) {
  // heldTasks_ is checked first, including cached nullopt answers, so a handle's fdinfo is read
  // once per observation.
  for (const auto& [held, pid] : heldTasks_) {
    if (held == task) return pid;
  }
  const auto named = pidOfPidfd(task);
  if (observing_ > 0) heldTasks_.emplace_back(task, named);
  return named;
}

Result<TaskRights, SystemError> LinuxPeerKernel::taskRights(int task) {
  if (::fcntl(task, F_GETFD) < 0) return systemError(errno, "fcntl F_GETFD");
  const auto named = pidOfTask(task);
  TaskRights rights;
  rights.send = named.has_value();
  // The task is dead when its fdinfo is unreadable, when it names -1 after reaping, or when the
  // process has exited but is not yet reaped.
  rights.dead = !named || *named < 0 || exited(task);
  return rights;
}

Result<pid_t, SystemError> LinuxPeerKernel::taskPid(int task) {
  const auto named = pidOfTask(task);
  if (!named) return systemError(EBADF, "pidfd fdinfo");
  return *named;
}

void LinuxPeerKernel::releaseTask(int task) {
  // The cache entry is removed before the close, so a reused descriptor number is not answered
  // from the old entry.
  std::erase_if(heldTasks_, [task](const auto& held) { return held.first == task; });
  ::close(task);
}

}  // namespace vorlune::platform::sockets
