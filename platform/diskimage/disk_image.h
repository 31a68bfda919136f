#pragma once
// Disk images. On this platform an image is a tar archive under the ".dmg" name: packing writes a
// folder into one, attaching extracts it into an empty mount folder (refusing absolute names, ".."
// components, links that leave the tree, other file kinds, and more entries or bytes than the
// limits), detaching empties the mount folder again.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/files/descriptor_io.h"

namespace vorlune::platform {

struct DiskImageLimits {
  std::uint64_t maxEntries = 100000;
  std::uint64_t maxBytes = std::uint64_t{8} << 30;  // the sum of the files' sizes
};

class DiskImages {
 public:
  virtual ~DiskImages() = default;
  // Writes the folder `source` (entries named from its own name down: "X.app/Contents/...") into a
  // new image at `image`; a link inside is stored as a link.
  virtual SystemStatus pack(const std::string& source, const std::string& image) = 0;
  // The image's tree inside the existing folder `mountPoint`. On failure nothing of the image
  // stays in `mountPoint` (a refused entry fails with EPERM, a limit with EFBIG). Links on the way
  // to `mountPoint` are followed: only the image's own names are checked.
  virtual SystemStatus attach(const std::string& image, const std::string& mountPoint) = 0;
  // Removes everything inside `mountPoint`; the folder itself stays.
  virtual SystemStatus detach(const std::string& mountPoint) = 0;
};

// Tar images through libarchive. attach works with `mountPoint` as the process's working folder
// for its duration (set back before it returns), so it is for single-threaded programs.
class TarDiskImages final : public DiskImages {
 public:
  explicit TarDiskImages(DiskImageLimits limits = {}) : limits_(limits) {}
  SystemStatus pack(const std::string& source, const std::string& image) override;
  SystemStatus attach(const std::string& image, const std::string& mountPoint) override;
  SystemStatus detach(const std::string& mountPoint) override;

 private:
  DiskImageLimits limits_;
};

// The fake: images live in memory, keyed by their path; attach writes the stored tree out.
class MemoryDiskImages final : public DiskImages {
 public:
  struct Entry {
    enum class Kind { folder, file, link } kind = Kind::file;
    unsigned mode = 0644;
    std::string content;  // a file's bytes, a link's target
  };
  using Tree = std::map<std::string, Entry>;  // relative path -> entry

  SystemStatus pack(const std::string& source, const std::string& image) override;
  SystemStatus attach(const std::string& image, const std::string& mountPoint) override;
  SystemStatus detach(const std::string& mountPoint) override;

  void put(const std::string& image, Tree tree) { images_[image] = std::move(tree); }
  const std::vector<std::string>& attached() const { return attached_; }

 private:
  std::map<std::string, Tree> images_;
  std::vector<std::string> attached_;
};

// True when `name` may be extracted: relative, non-empty, no "." or ".." component.
bool isSafeEntryName(const std::string& name);
// True when the link at `name` pointing at `target` stays inside the tree: relative, with ".."
// only as its leading parts and never climbing above the tree's root (is_contained_link_target).
bool isSafeLinkTarget(const std::string& name, const std::string& target);

}  // namespace vorlune::platform
