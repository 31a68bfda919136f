#pragma once
// A process reached through its /proc entry. The directory descriptor pins the process: once
// it has exited, reads through the descriptor fail even if its id is reused, so everything
// learned through one PinnedProcess belongs to one process.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlune::platform {

// The namespace of one kind a process belongs to, named by its nsfs device and inode.
struct NamespaceId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct ProcessRecord {
  pid_t pid = 0;
  pid_t parentPid = 0;
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  uid_t savedUid = 0;
  std::uint64_t startTime = 0;     // clock ticks after boot; with pid, names one process for good
  char state = 0;                  // the state letter of stat ('R', 'S', 'Z' for a zombie, ...)
  std::optional<pid_t> tracerPid;  // the process tracing this one (0: none); unknown when not reported

  friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

class PinnedProcess {
 public:
  static std::optional<PinnedProcess> pin(pid_t pid);
  ~PinnedProcess();
  PinnedProcess(PinnedProcess&& other) noexcept;
  PinnedProcess& operator=(PinnedProcess&&) = delete;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Ids and start time, read now through the pinned entry; nullopt when the process is gone or
  // its entry cannot be parsed.
  std::optional<ProcessRecord> record() const;
  // The path the kernel records for the running executable.
  std::optional<std::string> executablePath() const;
  // A read-only descriptor of the very file the process runs (even if renamed since), or -1.
  int openExecutable() const;
  // The process's pid namespace.
  std::optional<NamespaceId> pidNamespace() const;
  // The text of one small entry of the pinned directory ("cgroup", "fdinfo/N", ...), or nullopt
  // when it cannot be read or is longer than 16 KiB.
  std::optional<std::string> readEntry(const char* name) const;

 private:
  PinnedProcess(pid_t pid, int dirFd) : pid_(pid), dirFd_(dirFd) {}
  pid_t pid_;
  int dirFd_;
};

// Parses the contents of /proc/PID/stat (from the last ")" on, since the command name may hold
// anything) and the "Uid:" line of /proc/PID/status into a record.
std::optional<ProcessRecord> parseProcessRecord(std::string_view stat, std::string_view status);

// Whether some thread of the process has not exited. A process whose main thread is a zombie still
// holds every descriptor (its locks too) while another thread runs; one whose threads have all
// exited holds none, reaped or not. False when it is gone.
bool anyThreadRuns(pid_t pid);

}  // namespace vorlune::platform
