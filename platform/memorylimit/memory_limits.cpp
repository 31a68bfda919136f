/*
 * Reads a process's cgroup memory limits. locate finds the memory controller's mount in
 * /proc/self/mountinfo. limitsOf pins the process, maps its /proc/PID/cgroup entry onto that mount
 * and walks up from its cgroup folder to the mount point, folding each level's hard and soft limit
 * into the tighter value. The parsers take text rather than files, and FakeMemoryLimits answers
 * from a fixed table.
 */
#include "platform/memorylimit/memory_limits.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/files/descriptor_io.h"
#include "platform/process/pinned_process.h"

namespace vorlune::platform::memorylimit {

namespace {

// The kernel's v1 "no limit" is the largest page-aligned signed value; anything this large is none.
constexpr std::uint64_t kNoLimitFloor = std::uint64_t{1} << 62;
constexpr std::size_t kMaxLimitFile = 64;

// Always yields at least one part: empty text gives one empty part, and "a,,b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool hasWord(std::string_view list, std::string_view word, char separator) {
  for (auto part : split(list, separator)) {
    if (part == word) return true;
  }
  return false;
}

std::optional<std::string> readSmallFile(const std::string& path, int* error) {
  // O_NOFOLLOW makes a symbolic link as the last path component fail to open; error carries errno
  // so the caller can tell a missing file (ENOENT) from other failures.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = errno;
    return std::nullopt;
  }
  char buffer[kMaxLimitFile];
  const ssize_t n = retryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
  *error = n < 0 ? errno : 0;
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string fileText(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Smaller of two limits where -1 means none.
std::int32_t tighter(std::int32_t a, std::int32_t b) {
  // -1 means no limit, so it never wins: tighter(-1, 512) is 512 and tighter(256, 512) is 256.
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

// Folds one limit file of one level into `limit`; a missing file sets no limit at that level.
bool foldLimit(const std::string& path, std::int32_t* limit) {
  int error = 0;
  auto text = readSmallFile(path, &error);
  // Only ENOENT counts as no limit at this level; any other open or read error, or text that is
  // not a limit, fails the whole lookup.
  if (!text) return error == ENOENT;
  auto value = limitMiB(*text);
  if (!value) return false;
  *limit = tighter(*limit, *value);
  return true;
}

}  // namespace

std::optional<MemoryHierarchy> findMemoryHierarchy(std::string_view mountinfo,
                                                   const std::function<bool(const std::string&)>& hasMemory) {
  std::optional<MemoryHierarchy> v1;
  // Scanning continues past the first v1 memory mount because a cgroup2 mount carrying the memory
  // controller, wherever it appears, is preferred.
  for (auto line : split(mountinfo, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto fields = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    // Before " - ", field 3 is the mount's root within its hierarchy and field 4 the mount point;
    // after it come type, source and super options, where v1 lists its controllers.
    if (fields.size() < 5 || tail.size() < 3) continue;
    MemoryHierarchy found{CgroupVersion::v2, std::string(fields[4]), std::string(fields[3])};
    if (tail[0] == "cgroup2" && hasMemory(found.mountPoint)) return found;
    if (tail[0] == "cgroup" && !v1 && hasWord(tail[2], "memory", ',')) {
      found.version = CgroupVersion::v1;
      v1 = found;
    }
  }
  return v1;
}

std::optional<std::string> memoryCgroupPath(std::string_view procCgroup, CgroupVersion version) {
  for (auto line : split(procCgroup, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto controllers = line.substr(first + 1, second - first - 1);
    // Lines read ID:controllers:path; v2 takes the "0::" line, v1 the line whose controllers
    // include memory, as in "4:memory:/a/b".
    const bool match = version == CgroupVersion::v2 ? line.substr(0, first) == "0" && controllers.empty()
                                                    : hasWord(controllers, "memory", ',');
    if (!match) continue;
    const auto path = line.substr(second + 1);
    // The first matching line decides; a path that is not absolute or has a "." or ".." component
    // gives nullopt rather than a folder outside the hierarchy.
    if (path.empty() || path.front() != '/') return std::nullopt;
    for (auto part : split(path.substr(1), '/')) {
      if (part == "." || part == "..") return std::nullopt;
    }
    return std::string(path);
  }
  return std::nullopt;
}

std::optional<std::int32_t> limitMiB(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text == "max") return -1;
  std::uint64_t bytes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Below the floor, "536870912\n" gives 536870912 >> 20 = 512 MiB, and anything under 1 MiB gives
  // 0.
  if (bytes >= kNoLimitFloor) return -1;
  const std::uint64_t mib = bytes >> 20;
  return mib > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(mib);
}

std::optional<CgroupMemoryLimits> CgroupMemoryLimits::locate() {
  auto hierarchy = findMemoryHierarchy(fileText("/proc/self/mountinfo"), [](const std::string& mountPoint) {
    std::string controllers = fileText((mountPoint + "/cgroup.controllers").c_str());
    while (!controllers.empty() && controllers.back() == '\n') controllers.pop_back();
    return hasWord(controllers, "memory", ' ');
  });
  if (!hierarchy) return std::nullopt;
  return CgroupMemoryLimits(std::move(*hierarchy));
}

Result<MemoryLimits, SystemError> CgroupMemoryLimits::limitsOf(pid_t pid) {
  auto process = PinnedProcess::pin(pid);
  if (!process) return SystemError{ESRCH, "open /proc/PID"};
  auto table = process->readEntry("cgroup");
  // When record() also fails, the process is taken to be gone (ESRCH); otherwise the cgroup entry
  // itself was unreadable (EIO).
  if (!table) return SystemError{process->record() ? EIO : ESRCH, "read /proc/PID/cgroup"};
  auto path = memoryCgroupPath(*table, hierarchy_.version);
  // A mount root of "/" becomes an empty prefix, so the cgroup path keeps its leading slash once
  // the prefix is removed.
  const std::string& root = hierarchy_.mountRoot == "/" ? std::string() : hierarchy_.mountRoot;
  if (!path || path->compare(0, root.size(), root) != 0) return SystemError{EIO, "memory cgroup path"};
  std::string relative = path->substr(root.size());
  const bool v2 = hierarchy_.version == CgroupVersion::v2;
  MemoryLimits limits;
  // Example: mount point /sys/fs/cgroup, root "/", path "/a/b": the loop reads
  // /sys/fs/cgroup/a/b/, then /sys/fs/cgroup/a/, then /sys/fs/cgroup/, and stops once relative is
  // empty.
  for (;;) {
    const std::string folder =
        hierarchy_.mountPoint + relative + (relative.empty() || relative.back() != '/' ? "/" : "");
    if (!foldLimit(folder + (v2 ? "memory.max" : "memory.limit_in_bytes"), &limits.hardMiB) ||
        !foldLimit(folder + (v2 ? "memory.high" : "memory.soft_limit_in_bytes"), &limits.softMiB)) {
      return SystemError{EIO, "read memory limit"};
    }
    const auto slash = relative.find_last_of('/');
    if (relative.empty() || slash == std::string::npos) break;
    relative.erase(slash);
  }
  // The limits are the member's only if it is still the pinned process.
  if (!process->record()) return SystemError{ESRCH, "read /proc/PID/stat"};
  return limits;
}

Result<MemoryLimits, SystemError> FakeMemoryLimits::limitsOf(pid_t pid) {
  auto found = limits_.find(pid);
  if (found == limits_.end()) return SystemError{ESRCH, "open /proc/PID"};
  return found->second;
}

}  // namespace vorlune::platform::memorylimit
