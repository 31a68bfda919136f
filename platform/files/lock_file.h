#pragma once
// An exclusive flock on a lock file, released when the holder exits.
//
// A waiter that opened the file before it was unlinked (or replaced) would otherwise take the lock
// of a file nobody else can find any more, and run beside whoever locks the new file. So after
// flock succeeds the name must still name the locked file (same device and inode, one link); if it
// does not, the file is opened and locked again. A process of the same user that unlinks the file
// while it is held can still let a newcomer in: the folder is theirs to change.
#include <string>

#include "platform/files/directory.h"

namespace vorlune::platform {

class LockFile {
 public:
  // Opens (creating it with mode 0600) `name` in `folder`: a regular, single-linked file private to
  // the user. Nothing is locked yet.
  static SystemResult<LockFile> open(const Directory& folder, const std::string& name);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile() { unlock(); }

  // Waits, without a time-out, until this holder has the lock. Calling it while held does nothing.
  SystemStatus lock();
  void unlock();
  bool held() const { return held_; }
  int fd() const { return file_.get(); }

 private:
  LockFile(UniqueFd folder, UniqueFd file, std::string name)
      : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)) {}
  static SystemResult<UniqueFd> openChecked(int folder, const std::string& name);
  // True when `name` in the folder is still the file this holder has locked.
  SystemResult<bool> stillNamed() const;

  UniqueFd folder_;
  UniqueFd file_;
  std::string name_;
  bool held_ = false;
};

}  // namespace vorlune::platform
