/*
 * The in-memory fake of disk images: pack reads a folder from disk into a map of relative names to
 * entries, put stores a map directly, and attach writes a stored map back out under a mount
 * folder. Every entry's name and link target is checked before that entry is written. Folders are
 * first created owner-only and only get their stored modes in a second pass, once everything
 * inside them exists. Any failure during attach empties the mount folder through detach.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/diskimage/disk_image.h"

#include "common/relative_link.h"
#include "platform/files/tree.h"

namespace vorlune::platform {
namespace {

namespace fs = std::filesystem;

// Splits on every '/', so "a//b" yields "a", "" and "b" while "a/" yields just "a"; the empty
// parts are what isSafeEntryName rejects.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) parts.push_back(part);
  return parts;
}

MemoryDiskImages::Entry entryAt(const fs::path& path, const fs::file_status& status) {
  MemoryDiskImages::Entry entry;
  // Only the permission bits are kept; setuid, setgid and sticky bits are dropped.
  entry.mode = static_cast<unsigned>(status.permissions()) & 0777;
  if (fs::is_symlink(status)) {
    entry.kind = MemoryDiskImages::Entry::Kind::link;
    // A link is stored, not followed: its target text becomes the content.
    entry.content = fs::read_symlink(path).string();
  } else if (fs::is_directory(status)) {
    entry.kind = MemoryDiskImages::Entry::Kind::folder;
  } else {
    // Anything that is neither a link nor a folder is read as a file's bytes.
    std::ifstream in(path, std::ios::binary);
    entry.content.assign(std::istreambuf_iterator<char>(in), {});
  }
  return entry;
}

SystemStatus writeEntry(const std::string& path, const MemoryDiskImages::Entry& entry) {
  using Kind = MemoryDiskImages::Entry::Kind;
  if (entry.kind == Kind::folder) {  // its own mode once its content is in
    // Created owner-only so its contents can be written whatever its stored mode; an already
    // existing folder is accepted.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return lastSystemError(("mkdir " + path).c_str());
    return {};
  }
  if (entry.kind == Kind::link) {
    if (::symlink(entry.content.c_str(), path.c_str()) != 0) return lastSystemError(("symlink " + path).c_str());
    return {};
  }
  // O_EXCL with O_NOFOLLOW makes the create fail if anything, a link included, already sits at the
  // path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mode);
  if (fd < 0) return lastSystemError(("create " + path).c_str());
  SystemStatus written = writeAll(fd, entry.content);
  // fchmod after the write because the mode given to open is reduced by the umask; a write error
  // is kept over a chmod error.
  if (written && ::fchmod(fd, entry.mode) != 0) written = lastSystemError("fchmod");
  ::close(fd);
  return written;
}

}  // namespace

bool isSafeEntryName(const std::string& name) {
  // Example: "X.app/" passes as a folder entry, "/etc" fails here, and "a/../b" and "a//b" fail in
  // the loop below.
  if (name.empty() || name.front() == '/') return false;
  std::string trimmed = name;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();  // a folder entry "X/"
  if (trimmed.empty()) return false;
  for (const std::string& part : components(trimmed)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

bool isSafeLinkTarget(const std::string& name, const std::string& target) {
  return is_contained_link_target(name, target);
}

SystemStatus MemoryDiskImages::pack(const std::string& source, const std::string& image) {
  std::error_code error;
  const fs::path root = fs::absolute(source).lexically_normal();
  const fs::path base = root.parent_path();
  Tree tree;
  // Names start from the source folder's own name: packing "/tmp/X.app" stores "X.app", then
  // "X.app/Contents/..." relative to "/tmp".
  tree[root.filename().string()] = entryAt(root, fs::symlink_status(root, error));
  if (error) return SystemError{error.value(), "pack of " + source};
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // symlink_status keeps links as links, and the iterator does not descend through linked
    // folders by default.
    tree[it->path().lexically_relative(base).string()] = entryAt(it->path(), it->symlink_status());
  }
  if (error) return SystemError{error.value(), "pack of " + source};
  images_[image] = std::move(tree);
  return {};
}

SystemStatus MemoryDiskImages::attach(const std::string& image, const std::string& mountPoint) {
  const auto found = images_.find(image);
  if (found == images_.end()) return SystemError{ENOENT, "attach of " + image};
  attached_.push_back(image);
  for (const auto& [name, entry] : found->second) {  // map order puts every folder before its contents
    SystemStatus admitted =
        isSafeEntryName(name) && (entry.kind != Entry::Kind::link || isSafeLinkTarget(name, entry.content))
            ? writeEntry(mountPoint + "/" + name, entry)
            : SystemStatus(SystemError{EPERM, "attach of " + image + ": entry " + name});
    if (!admitted) {
      (void)detach(mountPoint);
      return admitted;
    }
  }
  for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {  // contents before their folder
    if (it->second.kind != Entry::Kind::folder) continue;
    // Deepest folders first, so a folder that loses its search bit is changed only after
    // everything beneath it has been changed.
    if (::chmod((mountPoint + "/" + it->first).c_str(), it->second.mode) != 0) {
      const SystemError error = lastSystemError(("chmod " + it->first).c_str());
      (void)detach(mountPoint);
      return error;
    }
  }
  return {};
}

SystemStatus MemoryDiskImages::detach(const std::string& mountPoint) {
  std::error_code error;
  // Stops at the first item that cannot be removed and returns its error.
  for (const auto& item : fs::directory_iterator(mountPoint, error)) VORLUNE_TRY(removeTree(item.path().string()));
  if (error) return SystemError{error.value(), "detach of " + mountPoint};
  return {};
}

}  // namespace vorlune::platform
