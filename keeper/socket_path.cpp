/*
 * Pins the socket file and its directory chain at start: capture opens each directory from the
 * parent up to "/" and keeps its descriptor, then records the socket's stat facts. revalidate
 * re-checks that each path still names its held directory and that the socket's facts are
 * unchanged. The descriptors move with the object and are closed on destruction.
 */
#include "keeper/socket_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlune::keeper {

namespace {

constexpr Validation kUnavailable = static_cast<Validation>(InfrastructureScopeError::Unavailable);
constexpr Validation kChanged = static_cast<Validation>(InfrastructureScopeError::Changed);

bool root_only_directory(const struct stat& st) { return (st.st_mode & 0xF012) == 0x4000 && st.st_uid == 0; }

// "/a/b" gives "/a" and "/a" gives "/", while "/", a relative path or a trailing slash give
// nothing.
std::optional<std::string> parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (path.empty() || path.front() != '/' || slash == std::string::npos || slash + 1 == path.size()) {
    return std::nullopt;
  }
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

SocketFileFacts facts_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev),
          st.st_ino,
          st.st_uid,
          static_cast<std::uint32_t>(st.st_mode & 0xCFFF),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec,
          static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

RootSocketPath::RootSocketPath(RootSocketPath&& other) noexcept
    : path_(std::move(other.path_)), ancestors_(std::move(other.ancestors_)), facts_(other.facts_) {
  // Clearing the source's list keeps its destructor from closing descriptors now owned here.
  other.ancestors_.clear();
}

RootSocketPath::~RootSocketPath() {
  for (const auto& a : ancestors_) ::close(a.fd);
}

RootSocketPath::Captured RootSocketPath::capture(std::string path) {
  RootSocketPath kept;
  kept.path_ = std::move(path);
  auto directory = parent_of(kept.path_);
  if (!directory) return {std::nullopt, kUnavailable};
  for (;;) {
    // O_NOFOLLOW refuses a directory whose last component is a link.
    const int fd = ::open(directory->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, kUnavailable};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return {std::nullopt, kUnavailable};
    }
    if (!root_only_directory(st)) {
      ::close(fd);
      return {std::nullopt, kChanged};
    }
    kept.ancestors_.push_back({*directory, fd});
    // The walk stops once "/" is kept, so parent_of is never asked for the parent of "/".
    if (*directory == "/") break;
    directory = parent_of(*directory);
  }
  struct stat st {};
  if (::lstat(kept.path_.c_str(), &st) != 0) return {std::nullopt, kUnavailable};
  if (st.st_uid != 0 || !S_ISSOCK(st.st_mode) || st.st_nlink != 1) return {std::nullopt, kChanged};
  kept.facts_ = facts_of(st);
  if (const auto result = kept.revalidate(); result != kUnchanged) return {std::nullopt, result};
  return {std::move(kept), kUnchanged};
}

Validation RootSocketPath::revalidate() const {
  for (const auto& a : ancestors_) {
    struct stat by_path {};
    struct stat by_fd {};
    if (::lstat(a.path.c_str(), &by_path) != 0 || ::fstat(a.fd, &by_fd) != 0) return kChanged;
    // Comparing path and descriptor by device and inode catches a directory replaced at the same
    // path.
    if (!root_only_directory(by_path) || by_path.st_dev != by_fd.st_dev || by_path.st_ino != by_fd.st_ino) {
      return kChanged;
    }
  }
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return kChanged;
  // Every recorded field must match, timestamps included.
  return facts_of(st) == facts_ ? kUnchanged : kChanged;
}

}  // namespace vorlune::keeper
