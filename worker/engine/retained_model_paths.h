#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlune::inference {

// What identifies the bytes behind one path at admission time. A file replaced under the
// same name (new inode), rewritten in place (new size or modification time) or found on
// another file system no longer matches.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The admitted model bundle: 1..64 absolute paths, each naming a regular file that is not a
// symbolic link. Anything else raises "model bundle contains an unsafe path".
class RetainedModelPaths {
 public:
  explicit RetainedModelPaths(std::vector<std::string> paths);

  const std::vector<std::string>& paths() const { return paths_; }
  const std::vector<FileIdentity>& identities() const { return identities_; }
  // Sum of the members' sizes; "accelerator memory estimate overflowed" when it does not fit.
  std::uint64_t total_bytes() const;
  // True when the other bundle names the same paths, in order, and every member is still the
  // same file with the same size and modification time.
  bool same_files_as(const RetainedModelPaths& other) const;

 private:
  std::vector<std::string> paths_;
  std::vector<FileIdentity> identities_;
};

}  // namespace vorlune::inference
