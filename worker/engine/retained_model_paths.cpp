/*
 * Admits a model bundle: each path is checked for form and read with lstat to record a
 * FileIdentity. same_files_as can later compare two bundles and detect replaced or rewritten
 * files. total_bytes sums the sizes recorded at admission, not the current sizes.
 */
#include "worker/engine/retained_model_paths.h"

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include "common/text.h"

namespace vorlune::inference {

namespace {

constexpr std::size_t kMaxBundleMembers = 64;
constexpr std::size_t kMaxPathBytes = 4096;

[[noreturn]] void unsafe() { throw std::runtime_error("model bundle contains an unsafe path"); }

// The path's own status (links are not followed). A missing file is unsafe; any other
// failure to read the status is passed on as the system's error.
FileIdentity admitted_file(const std::string& path) {
  // A path must be absolute, non-empty, at most 4096 bytes and free of NUL.
  if (path.empty() || path.size() > kMaxPathBytes || contains_nul(path) || path.front() != '/') {
    unsafe();
  }
  struct stat status {};
  // lstat does not follow a symbolic link, so a link reports its own type and fails S_ISREG below.
  if (lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) unsafe();
    throw std::system_error(errno, std::generic_category(), "cannot read the status of a model file");
  }
  if (!S_ISREG(status.st_mode)) unsafe();
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                      static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

}  // namespace

RetainedModelPaths::RetainedModelPaths(std::vector<std::string> paths) : paths_(std::move(paths)) {
  if (paths_.empty() || paths_.size() > kMaxBundleMembers) unsafe();
  identities_.reserve(paths_.size());
  // Admission stops at the first bad path. identities_ stays index-aligned with paths_.
  for (const auto& path : paths_) identities_.push_back(admitted_file(path));
}

std::uint64_t RetainedModelPaths::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& identity : identities_) {
    // Overflow is tested before adding; for example, a running total of max-10 followed by a size
    // of 11 throws.
    if (identity.size > std::numeric_limits<std::uint64_t>::max() - total) {
      throw std::runtime_error("accelerator memory estimate overflowed");
    }
    total += identity.size;
  }
  return total;
}

bool RetainedModelPaths::same_files_as(const RetainedModelPaths& other) const {
  // Paths are compared in order, so the same files listed in a different order do not match.
  return paths_ == other.paths_ && identities_ == other.identities_;
}

}  // namespace vorlune::inference
