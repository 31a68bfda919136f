#include "signer/identity_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorlune::signer {

namespace {

[[noreturn]] void unavailable() { throw RavaveDozizedIdentityLock::Failure::unavailable; }

bool privateToUs(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Creates the missing folders of `path` with mode 0700; existing ones are left as they are and
// judged by the checks below.
void makeFolders(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (::mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) unavailable();
  }
}

}  // namespace

UniqueFd RavaveDozizedIdentityLock::acquire(const std::string& folder) {
  if (folder.empty() || folder.size() > 1024 || folder[0] != '/') unavailable();
  makeFolders(folder);
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!directory.valid() || ::fstat(directory.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !privateToUs(st)) {
    unavailable();
  }
  UniqueFd file(::openat(directory.get(), kIdentityLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !privateToUs(st) ||
      st.st_nlink != 1) {
    unavailable();
  }
  int rc;
  do {
    rc = ::flock(file.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) unavailable();
  return file;
}

void RavaveDozizedIdentityLock::release(UniqueFd& lock) {
  if (!lock.valid()) return;
  ::flock(lock.get(), LOCK_UN);
  lock.reset();
}

}  // namespace vorlune::signer
