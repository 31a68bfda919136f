/*
 * Opens the lock file relative to the holder's own duplicate of the folder descriptor. lock() then
 * takes an exclusive flock and checks through stillNamed that the name still leads to that
 * single-linked file; when it does not, it reopens the name and locks again. `held_` records
 * ownership of the lock. unlock, the destructor and move assignment release the lock, and a
 * moved-from holder is left unheld, so it never unlocks.
 */
#include "platform/files/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <utility>

namespace vorlune::platform {
namespace {

// A lock file swapped this many times in a row is being fought over; give up rather than spin.
constexpr int kMaxRetakes = 1000;

// flock with LOCK_EX blocks until the lock is granted; an interrupting signal restarts the wait
// instead of failing it.
SystemStatus flockWaiting(int fd, int operation) {
  if (retryOnInterrupt([&] { return ::flock(fd, operation); }) != 0) return lastSystemError("flock");
  return {};
}

}  // namespace

SystemResult<UniqueFd> LockFile::openChecked(int folder, const std::string& name) {
  UniqueFd file(retryOnInterrupt(
      [&] { return ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!file.valid()) return lastSystemError("openat");
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return lastSystemError("fstat");
  // A second link would give the locked file another name that stillNamed could not account for,
  // so anything but one link, like a non-regular or foreign file, is EPERM.
  if (!S_ISREG(status.st_mode) || !satisfies(status, Ownership::privateToUser) || status.st_nlink != 1) {
    return SystemError{EPERM, "lock file"};
  }
  return file;
}

SystemResult<LockFile> LockFile::open(const Directory& folder, const std::string& name) {
  // The duplicate lets the LockFile keep reaching the folder after the caller's Directory is
  // closed or moved.
  UniqueFd own(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return lastSystemError("fcntl");
  VORLUNE_ASSIGN_OR_RETURN(UniqueFd file, openChecked(own.get(), name));
  return LockFile(std::move(own), std::move(file), name);
}

SystemResult<bool> LockFile::stillNamed() const {
  struct stat locked {};
  struct stat named {};
  if (::fstat(file_.get(), &locked) != 0) return lastSystemError("fstat");
  // AT_SYMLINK_NOFOLLOW examines the name itself, so a link planted in its place compares as a
  // different object.
  if (::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return lastSystemError("fstatat");
  }
  return sameObject(locked, named) && locked.st_nlink == 1;
}

SystemStatus LockFile::lock() {
  if (held_) return {};
  for (int attempt = 0; attempt < kMaxRetakes; ++attempt) {
    SystemStatus taken = flockWaiting(file_.get(), LOCK_EX);
    // A failed flock skips the name check and carries its error into `named`, so it is returned
    // below without reopening.
    SystemResult<bool> named = taken ? stillNamed() : SystemResult<bool>(taken.error());
    if (named && named.value()) {
      held_ = true;
      return {};
    }
    // The name now belongs to another file (or none): this lock guards nothing.
    SystemResult<UniqueFd> reopened = named ? openChecked(folder_.get(), name_) : named.error();
    if (!reopened) return std::move(reopened).error();
    file_ = std::move(reopened).value();
  }
  return SystemError{EAGAIN, "lock file"};
}

void LockFile::unlock() {
  if (!held_) return;
  // `held_` is cleared before the flock call, and the result of that call is not checked.
  held_ = false;
  ::flock(file_.get(), LOCK_UN);
}

LockFile::LockFile(LockFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      name_(std::move(other.name_)),
      held_(std::exchange(other.held_, false)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    unlock();
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    name_ = std::move(other.name_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

}  // namespace vorlune::platform
