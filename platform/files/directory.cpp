/*
 * Folder handles held as open descriptors: names are resolved with openat, fstatat and similar
 * calls relative to the handle, with O_NOFOLLOW on the last name, and opens that return a
 * Directory check the folder's owner and mode against an Ownership rule. openWithoutLinks walks an
 * absolute path one name at a time from "/" so no link on the way is followed. openPrivateFolder
 * creates a path's missing folders before opening it under privateToUser. replaceFile writes
 * through a temporary file, fsync and rename, then syncs the folder.
 */
#include "platform/files/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "common/text.h"

namespace vorlune::platform {
namespace {

// Longest absolute path accepted, and the longest link target readLink returns.
constexpr std::size_t kMaxPath = 4096;

SystemResult<struct stat> statusOf(int fd, const char* operation) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return lastSystemError(operation);
  return status;
}

SystemStatus require(bool condition, int error, const char* operation) {
  if (!condition) return SystemError{error, operation};
  return {};
}

// The names of an absolute path; empty names, "." and ".." are refused.
SystemResult<std::vector<std::string>> namesOf(const std::string& path) {
  // A size under 2 refuses "/" itself, which has no names. Example: "/a/b" gives {"a", "b"}, while
  // "/a/" ends with an empty name and "/a/../b" holds "..", both EINVAL.
  if (path.size() < 2 || path.size() > kMaxPath || path[0] != '/' || contains_nul(path)) {
    return SystemError{EINVAL, "walk"};
  }
  std::vector<std::string> names;
  std::size_t start = 1;
  for (;;) {
    const auto slash = path.find('/', start);
    names.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (names.back().empty() || names.back() == "." || names.back() == "..") return SystemError{EINVAL, "walk"};
    if (slash == std::string::npos) return names;
    start = slash + 1;
  }
}

}  // namespace

bool satisfies(const struct stat& status, Ownership rule) {
  switch (rule) {
    case Ownership::any:
      return true;
    case Ownership::privateToUser:
      // Owned by the effective user with no group or other permission bits: 0700 passes, 0750
      // fails.
      return status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
    case Ownership::closedToOthers:
      // Owned by root or the user and not writable by group or others: 0755 passes, 0775 fails.
      return (status.st_uid == 0 || status.st_uid == ::geteuid()) && (status.st_mode & 022) == 0;
    case Ownership::ownedByUser:
      return status.st_uid == ::geteuid();
  }
  // Reached only for a value outside the enum.
  return false;
}

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

SystemResult<Directory> Directory::open(const std::string& path, Ownership rule) {
  // O_NOFOLLOW: a link as the last name fails instead of being opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return lastSystemError("open");
  VORLUNE_ASSIGN_OR_RETURN(const struct stat status, statusOf(fd.get(), "fstat"));
  VORLUNE_TRY(require(satisfies(status, rule), EPERM, "owner"));
  return Directory(std::move(fd), path);
}

SystemResult<Directory> Directory::openFollowingLinks(const std::string& path, Ownership rule) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return lastSystemError("open");
  VORLUNE_ASSIGN_OR_RETURN(const struct stat status, statusOf(fd.get(), "fstat"));
  VORLUNE_TRY(require(satisfies(status, rule), EPERM, "owner"));
  return Directory(std::move(fd), path);
}

SystemResult<UniqueFd> Directory::openWithoutLinks(const std::string& path, Ownership rule, int flags) {
  VORLUNE_ASSIGN_OR_RETURN(const std::vector<std::string> names, namesOf(path));
  // Starts at the root and descends with openat, so each name is looked up inside a folder that
  // was already checked.
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current.valid()) return lastSystemError("open");
  for (std::size_t i = 0; i < names.size(); ++i) {
    VORLUNE_ASSIGN_OR_RETURN(const struct stat status, statusOf(current.get(), "fstat"));
    // The rule is checked on "/" and every folder on the way, not on the last name. Example
    // "/a/b": "/" and "a" are checked, and "b" is opened with the caller's flags.
    VORLUNE_TRY(require(satisfies(status, rule), EPERM, "owner"));
    const bool last = i + 1 == names.size();
    // Every name is opened with O_NOFOLLOW, so a link anywhere in the path fails.
    const int openFlags = last ? flags | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(current.get(), names[i].c_str(), openFlags));
    if (!next.valid()) return lastSystemError("openat");
    current = std::move(next);
  }
  return current;
}

SystemResult<Directory> Directory::openFolder(const std::string& name, Ownership rule) const {
  UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return lastSystemError("openat");
  VORLUNE_ASSIGN_OR_RETURN(const struct stat status, statusOf(fd.get(), "fstat"));
  VORLUNE_TRY(require(satisfies(status, rule), EPERM, "owner"));
  // Avoids "//" when the handle is the root.
  return Directory(std::move(fd), path_ == "/" ? "/" + name : path_ + "/" + name);
}

SystemStatus Directory::createFolder(const std::string& name, mode_t mode) const {
  // mode is reduced by the umask.
  if (::mkdirat(fd_.get(), name.c_str(), mode) != 0) return lastSystemError("mkdirat");
  return {};
}

SystemStatus Directory::setMode(mode_t mode) const {
  if (::fchmod(fd_.get(), mode) != 0) return lastSystemError("fchmod");
  return {};
}

SystemResult<UniqueFd> Directory::openFile(const std::string& name, int flags, mode_t mode) const {
  UniqueFd fd(
      retryOnInterrupt([&] { return ::openat(fd_.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); }));
  if (!fd.valid()) return lastSystemError("openat");
  return fd;
}

SystemResult<struct stat> Directory::status(const std::string& name) const {
  struct stat status {};
  if (::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return lastSystemError("fstatat");
  return status;
}

SystemResult<struct stat> Directory::status() const { return statusOf(fd_.get(), "fstat"); }

SystemResult<std::vector<std::string>> Directory::names() const {
  // A fresh descriptor for the listing: readdir moves the offset, and closedir closes it.
  const int listFd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return lastSystemError("openat");
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const SystemError error = lastSystemError("fdopendir");
    ::close(listFd);
    return error;
  }
  std::vector<std::string> names;
  // errno is cleared before each readdir so that a null result with errno still 0 means the end,
  // not an error.
  errno = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const SystemError error = lastSystemError("readdir");
  ::closedir(dir);
  if (error.code != 0) return error;
  // Sorted so callers get a stable order; readdir's own order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

SystemResult<std::string> Directory::readLink(const std::string& name) const {
  // One byte more than kMaxPath so a longer target shows up as a full buffer, since readlinkat
  // truncates without saying so.
  std::string target(kMaxPath + 1, '\0');
  const ssize_t length = ::readlinkat(fd_.get(), name.c_str(), target.data(), target.size());
  if (length < 0) return lastSystemError("readlinkat");
  if (static_cast<std::size_t>(length) > kMaxPath) return SystemError{ENAMETOOLONG, "readlinkat"};
  target.resize(static_cast<std::size_t>(length));
  return target;
}

SystemStatus Directory::remove(const std::string& name) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return lastSystemError("unlinkat");
  return {};
}

SystemStatus Directory::rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0) return lastSystemError("renameat");
  return {};
}

SystemStatus Directory::sync() const { return syncDescriptor(fd_.get()); }

SystemStatus Directory::replaceFile(const std::string& name, std::span<const std::uint8_t> bytes, mode_t mode) const {
  // The pid and a counter shared by all threads give each temporary a distinct name among
  // concurrent writers.
  static std::atomic<unsigned> counter{0};
  const std::string temporary = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  VORLUNE_ASSIGN_OR_RETURN(UniqueFd file, openFile(temporary, O_WRONLY | O_CREAT | O_EXCL, mode));
  SystemStatus written = writeAll(file.get(), bytes);
  // Synced before the rename so the new name never points at unsynced bytes.
  if (written) written = syncDescriptor(file.get());
  file.reset();
  // rename replaces name in one step: readers see either the old file or the new one.
  if (written) written = rename(temporary, name);
  if (!written) {
    (void)remove(temporary);
    return written;
  }
  // Syncing the folder makes the rename itself durable.
  return sync();
}

SystemStatus Directory::replaceFile(const std::string& name, std::string_view text, mode_t mode) const {
  return replaceFile(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

SystemResult<Directory> openPrivateFolder(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.size() > kMaxPath || contains_nul(path)) {
    return SystemError{EINVAL, "open"};
  }
  // Creates each prefix in turn, owner-only: "/x/y" makes "/x", then "/x/y". Existing folders are
  // left as they are, and only the final folder's ownership is checked.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (::mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return lastSystemError("mkdir");
  }
  return Directory::open(path, Ownership::privateToUser);
}

}  // namespace vorlune::platform
