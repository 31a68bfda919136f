#pragma once
// A folder held by its descriptor: everything inside is reached relative to it (openat), never
// through a link, and folders and files can be required to belong to the user.
#include <sys/stat.h>
#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/descriptor_io.h"
#include "platform/files/unique_fd.h"

namespace vorlune::platform {

// Who may own a folder or file, and who else may touch it.
enum class Ownership {
  any,
  privateToUser,   // owned by the effective user, no access for group or others
  closedToOthers,  // owned by root or the effective user, not writable by group or others
  ownedByUser,     // owned by the effective user, whatever its mode
};

bool satisfies(const struct stat& status, Ownership rule);
// Same device and inode.
bool sameObject(const struct stat& a, const struct stat& b);

class Directory {
 public:
  // `path` itself must be a folder (a final link is refused) satisfying `rule`.
  static SystemResult<Directory> open(const std::string& path, Ownership rule = Ownership::any);
  // `path` as the user named it: links on the way, the last one included, are followed (a folder
  // such as the user's data home may be a link they made on purpose).
  static SystemResult<Directory> openFollowingLinks(const std::string& path, Ownership rule = Ownership::any);
  // Walks an absolute path from "/" one name at a time, following no link, every folder on the way
  // satisfying `rule`, and opens the last name with `flags` (O_NOFOLLOW and O_CLOEXEC added).
  // Empty names, "." and ".." are refused (EINVAL).
  static SystemResult<UniqueFd> openWithoutLinks(const std::string& path, Ownership rule, int flags);

  Directory(Directory&&) noexcept = default;
  Directory& operator=(Directory&&) noexcept = default;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // A folder inside (a link is refused).
  SystemResult<Directory> openFolder(const std::string& name, Ownership rule = Ownership::any) const;
  SystemStatus createFolder(const std::string& name, mode_t mode) const;
  // fchmod of the folder itself.
  SystemStatus setMode(mode_t mode) const;
  // A file inside, opened with `flags` plus O_NOFOLLOW and O_CLOEXEC (O_CREAT uses `mode`).
  SystemResult<UniqueFd> openFile(const std::string& name, int flags, mode_t mode = 0600) const;
  // The entry itself (a link is not followed).
  SystemResult<struct stat> status(const std::string& name) const;
  SystemResult<struct stat> status() const;
  // Names inside, sorted, without "." and "..".
  SystemResult<std::vector<std::string>> names() const;
  SystemResult<std::string> readLink(const std::string& name) const;
  SystemStatus remove(const std::string& name) const;
  SystemStatus rename(const std::string& from, const std::string& to) const;
  SystemStatus sync() const;
  // Replaces `name` whole: a temporary file in this folder with `mode`, written, synced, renamed over
  // `name`, then the folder synced. A reader sees the old content or the new, never part of either.
  SystemStatus replaceFile(const std::string& name, std::span<const std::uint8_t> bytes, mode_t mode) const;
  SystemStatus replaceFile(const std::string& name, std::string_view text, mode_t mode) const;

 private:
  Directory(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// The user's private folder at the absolute `path`: missing folders are made with mode 0700, and
// the folder itself must be private to the user (parents made before are judged by their makers).
SystemResult<Directory> openPrivateFolder(const std::string& path);

}  // namespace vorlune::platform
