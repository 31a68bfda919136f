/*
 * Reads one process's identity and state through a descriptor of its /proc directory, so every
 * later read reaches the same entry. pin opens that directory, and record reads "stat" and
 * "status" through it and parses them with parseProcessRecord, which splits fields with words and
 * checks each with number. anyThreadRuns polls a pidfd. Where no pidfd can be opened or polled, it
 * pins the process and checks its state letter instead.
 */
#include "platform/process/pinned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/descriptor_io.h"
#include "platform/files/unique_fd.h"

namespace vorlune::platform {

namespace {

constexpr std::size_t kMaxProcFile = 16 * 1024;

// Opens the name relative to the pinned directory without following a final symlink and reads it
// whole, with kMaxProcFile as the cap. A failed open or read gives nullopt.
std::optional<std::string> readAt(int dirFd, const char* name) {
  const UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  auto text = readToEnd(fd.get(), kMaxProcFile);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// Only a word that is a number in full is accepted: "12" parses, while "12a", "" or a value
// outside T's range fails.
template <typename T>
bool number(std::string_view word, T* out) {
  if (word.empty()) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *out);
  return ec == std::errc() && end == word.data() + word.size();
}

// Splits on spaces, tabs and newlines and drops empty pieces, so "  S  1\n" gives "S" and "1".
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<ProcessRecord> parseProcessRecord(std::string_view stat, std::string_view status) {
  ProcessRecord r;
  // The command name may hold spaces or parentheses. So the pid is whatever comes before the first
  // " (", and the fixed fields are counted only after the last ")".
  const auto open = stat.find(" (");
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  if (!number(stat.substr(0, open), &r.pid)) return std::nullopt;
  // Fields after the name: state(3) ppid(4) ... starttime(22).
  const auto rest = words(stat.substr(close + 1));
  // For "42 (a) b) S 7 ..." the name is "a) b", rest[0] is "S" and rest[1] is "7". Fewer than 20
  // fields means the line is cut short.
  if (rest.size() < 20 || !number(rest[1], &r.parentPid) || !number(rest[19], &r.startTime)) return std::nullopt;
  if (rest[0].size() != 1) return std::nullopt;
  r.state = rest[0][0];

  std::size_t line = 0;
  bool found = false;
  while (line < status.size()) {
    auto end = status.find('\n', line);
    if (end == std::string_view::npos) end = status.size();
    const auto text = status.substr(line, end - line);
    // The TracerPid line is optional and leaves tracerPid unset when absent. A malformed TracerPid
    // line rejects the whole record.
    if (text.substr(0, 10) == "TracerPid:") {
      const auto value = words(text.substr(10));
      pid_t tracer = 0;
      if (value.size() != 1 || !number(value[0], &tracer)) return std::nullopt;
      r.tracerPid = tracer;
    }
    if (text.substr(0, 4) == "Uid:") {
      const auto ids = words(text.substr(4));
      // The Uid line must hold exactly four ids; the fourth is counted but not parsed.
      if (ids.size() != 4 || !number(ids[0], &r.realUid) || !number(ids[1], &r.effectiveUid) ||
          !number(ids[2], &r.savedUid)) {
        return std::nullopt;
      }
      found = true;
    }
    line = end + 1;
  }
  if (!found) return std::nullopt;
  return r;
}

std::optional<PinnedProcess> PinnedProcess::pin(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  return PinnedProcess(pid, fd);
}

PinnedProcess::~PinnedProcess() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

PinnedProcess::PinnedProcess(PinnedProcess&& other) noexcept : pid_(other.pid_), dirFd_(other.dirFd_) {
  other.dirFd_ = -1;
}

std::optional<ProcessRecord> PinnedProcess::record() const {
  auto stat = readAt(dirFd_, "stat");
  auto status = readAt(dirFd_, "status");
  if (!stat || !status) return std::nullopt;
  auto r = parseProcessRecord(*stat, *status);
  // A different pid means the entry no longer reads as the pinned process, so nothing is returned.
  if (!r || r->pid != pid_) return std::nullopt;
  return r;
}

std::optional<std::string> PinnedProcess::executablePath() const {
  std::vector<char> buffer(4097, '\0');
  const ssize_t n = ::readlinkat(dirFd_, "exe", buffer.data(), buffer.size() - 1);
  // readlinkat neither terminates nor reports truncation, so a result that fills all 4096 usable
  // bytes may be cut and is refused. An empty result or an error is refused too.
  if (n < 1 || static_cast<std::size_t>(n) >= buffer.size() - 1) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::optional<NamespaceId> PinnedProcess::pidNamespace() const {
  struct stat st {};
  // "ns/pid" is a kernel link to the namespace itself; following it is the point here.
  if (::fstatat(dirFd_, "ns/pid", &st, 0) != 0) return std::nullopt;
  // The device and inode of the followed link identify the namespace: two processes share a pid
  // namespace exactly when both numbers match.
  return NamespaceId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

int PinnedProcess::openExecutable() const {
  // "exe" is a kernel link to the running file itself, so following it is the point here.
  return ::openat(dirFd_, "exe", O_RDONLY | O_CLOEXEC);
}

std::optional<std::string> PinnedProcess::readEntry(const char* name) const { return readAt(dirFd_, name); }

namespace {

// Where the system has no pidfds (before Linux 5.3): running unless its main thread is a zombie.
bool mainThreadRuns(pid_t pid) {
  const auto pinned = PinnedProcess::pin(pid);
  if (!pinned) return false;
  const auto record = pinned->record();
  return record && record->state != 'Z';
}

}  // namespace

bool anyThreadRuns(pid_t pid) {
  // A pidfd becomes readable once the last thread has exited, whether the process has been reaped
  // or not.
  const int opened = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // errno is saved at once, so the value tested below is the one pidfd_open left.
  const int openError = errno;
  const UniqueFd process(opened);
  // ESRCH means no such process, so the answer is false. Any other failure, such as a kernel
  // without pidfd_open, falls back to the /proc check.
  if (!process.valid()) return openError == ESRCH ? false : mainThreadRuns(pid);
  pollfd exited{process.get(), POLLIN, 0};
  // A zero timeout makes poll report the current readiness without waiting.
  if (retryOnInterrupt([&] { return ::poll(&exited, 1, 0); }) < 0) return mainThreadRuns(pid);
  return (exited.revents & POLLIN) == 0;
}

}  // namespace vorlune::platform
