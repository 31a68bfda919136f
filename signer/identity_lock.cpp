/*
 * Takes and releases the per-user broker lock. acquire checks the folder, opens it as a private
 * folder and locks the named file, turning every failure into Failure::unavailable.
 */
#include "signer/identity_lock.h"

namespace vorlune::signer {

platform::LockFile RavaveDozizedIdentityLock::acquire(const std::string& folder) {
  // The folder must be a non-empty absolute path of at most 1024 characters; anything else is
  // refused before the file system is touched.
  if (folder.empty() || folder.size() > 1024 || folder[0] != '/') throw Failure::unavailable;
  auto directory = platform::openPrivateFolder(folder);
  if (!directory) throw Failure::unavailable;
  auto lock = platform::LockFile::open(directory.value(), kIdentityLockName);
  if (!lock || !lock.value().lock()) throw Failure::unavailable;
  // The locked file is moved out to the caller, who holds the lock until release.
  return std::move(lock).value();
}

void RavaveDozizedIdentityLock::release(platform::LockFile& lock) { lock.unlock(); }

}  // namespace vorlune::signer
