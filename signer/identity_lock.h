#pragma once
// Serialises the broker commands of one user: an exclusive lock on a file in the user's
// private temporary folder, waited for without a time-out.
#include <string>

#include "platform/files/lock_file.h"

namespace vorlune::signer {

inline constexpr const char* kIdentityLockName = "vorlune-ravave-dozized-v1.lock";

class RavaveDozizedIdentityLock {
 public:
  enum class Failure { unavailable };

  // Takes the lock in `folder` (created with mode 0700 when missing); throws
  // Failure::unavailable when the folder or the file is not private to the user.
  static platform::LockFile acquire(const std::string& folder);
  static void release(platform::LockFile& lock);
};

}  // namespace vorlune::signer
