#pragma once
// The memory limits that apply to a process: here its control group's, read through its pinned
// /proc/PID. Hard limit: cgroup v2 memory.max (v1 memory.limit_in_bytes); soft limit: v2
// memory.high (v1 memory.soft_limit_in_bytes); each the smallest along the process's cgroup path.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"

namespace vorlune::platform::memorylimit {

struct MemoryLimits {
  std::int32_t hardMiB = -1;  // -1: no limit
  std::int32_t softMiB = -1;
  friend bool operator==(const MemoryLimits&, const MemoryLimits&) = default;
};

class MemoryLimitReader {
 public:
  virtual ~MemoryLimitReader() = default;
  // ESRCH when the process is gone, EIO when its limits cannot be read.
  virtual Result<MemoryLimits, SystemError> limitsOf(pid_t pid) = 0;
};

enum class CgroupVersion { v1, v2 };

// The memory controller's hierarchy as this process sees it mounted.
struct MemoryHierarchy {
  CgroupVersion version = CgroupVersion::v2;
  std::string mountPoint;  // where the hierarchy is mounted
  std::string mountRoot;   // the hierarchy's path shown at that mount point
};

// Finds the memory controller in a mountinfo text: the cgroup2 mount when its root lists "memory"
// among its controllers (asked through `hasMemory`), else a v1 mount carrying "memory".
std::optional<MemoryHierarchy> findMemoryHierarchy(std::string_view mountinfo,
                                                   const std::function<bool(const std::string&)>& hasMemory);

class CgroupMemoryLimits final : public MemoryLimitReader {
 public:
  // nullopt when no memory controller is mounted.
  static std::optional<CgroupMemoryLimits> locate();
  explicit CgroupMemoryLimits(MemoryHierarchy hierarchy) : hierarchy_(std::move(hierarchy)) {}
  Result<MemoryLimits, SystemError> limitsOf(pid_t pid) override;
  const MemoryHierarchy& hierarchy() const { return hierarchy_; }

 private:
  MemoryHierarchy hierarchy_;
};

class FakeMemoryLimits final : public MemoryLimitReader {
 public:
  void set(pid_t pid, Result<MemoryLimits, SystemError> limits) { limits_.insert_or_assign(pid, std::move(limits)); }
  Result<MemoryLimits, SystemError> limitsOf(pid_t pid) override;

 private:
  std::map<pid_t, Result<MemoryLimits, SystemError>> limits_;
};

// The cgroup path of the memory controller in a /proc/PID/cgroup text.
std::optional<std::string> memoryCgroupPath(std::string_view procCgroup, CgroupVersion version);

// A limit file's text in MiB rounded down; -1 for no limit; nullopt when it is not a limit.
std::optional<std::int32_t> limitMiB(std::string_view text);

}  // namespace vorlune::platform::memorylimit
