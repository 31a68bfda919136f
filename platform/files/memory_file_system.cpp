/*
 * Keeps every folder, file and link as one entry of a map keyed by normalized path. A folder's
 * children are the keys whose parentOf is its path. find looks up a path as written; resolve
 * follows links; requireParentFolder checks that a path's parent resolves to a folder before an
 * entry is made under it. File bytes live in a shared string, so hard links and open MemoryFile
 * objects keep reading and changing the same bytes. No mode, owner or umask is stored.
 */
#include "platform/files/memory_file_system.h"

#include <cstring>

namespace vorlune::platform {
namespace {

// Repeated slashes collapse and trailing ones are dropped: "a//b/" becomes "a/b", "///" becomes
// "/", and "" becomes ".".
std::string normalized(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) return ".";
  return out;
}

// "." is the root of the relative tree, so neither root can be created again.
bool isRoot(const std::string& path) { return path == "/" || path == "."; }

class MemoryFile final : public File {
 public:
  MemoryFile(std::shared_ptr<std::string> content, bool writable) : content_(std::move(content)), writable_(writable) {}

  SystemResult<std::size_t> read(std::span<std::uint8_t> into) override {
    if (closed_) return SystemError{EBADF, "read"};
    // Reading at or past the end yields a count of 0, not an error.
    const std::size_t available = position_ < content_->size() ? content_->size() - position_ : 0;
    const std::size_t count = std::min(available, into.size());
    if (count > 0) std::memcpy(into.data(), content_->data() + position_, count);
    position_ += count;
    return count;
  }
  SystemResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    if (closed_ || !writable_) return SystemError{EBADF, "write"};
    // A write after seeking beyond the end grows the content, and resize fills the gap with zero
    // bytes. For example, 3 bytes, seek to 5, write 2 gives 7 bytes, with bytes 3 and 4 zero.
    if (content_->size() < position_ + bytes.size()) content_->resize(position_ + bytes.size());
    if (!bytes.empty()) std::memcpy(content_->data() + position_, bytes.data(), bytes.size());
    position_ += bytes.size();
    return bytes.size();
  }
  SystemStatus seek(std::uint64_t position) override {
    if (closed_) return SystemError{EBADF, "lseek"};
    if (position > static_cast<std::uint64_t>(INT64_MAX)) return SystemError{EINVAL, "lseek"};
    position_ = static_cast<std::size_t>(position);
    return {};
  }
  // There is nothing to flush in memory; sync only checks that the file is still open.
  SystemStatus sync() override {
    if (closed_) return SystemError{EBADF, "fsync"};
    return {};
  }
  SystemStatus close() override {
    // Closing twice reports EBADF.
    if (closed_) return SystemError{EBADF, "close"};
    closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<std::string> content_;
  bool writable_;
  bool closed_ = false;
  std::size_t position_ = 0;
};

}  // namespace

// Both roots exist from the start; remove and rename refuse folders, so they stay.
MemoryFileSystem::MemoryFileSystem() {
  nodes_["/"] = Node{PathKind::directory, nullptr, {}};
  nodes_["."] = Node{PathKind::directory, nullptr, {}};
}

MemoryFileSystem::Node* MemoryFileSystem::find(const std::string& path) {
  auto found = nodes_.find(normalized(path));
  return found == nodes_.end() ? nullptr : &found->second;
}

const MemoryFileSystem::Node* MemoryFileSystem::find(const std::string& path) const {
  auto found = nodes_.find(normalized(path));
  return found == nodes_.end() ? nullptr : &found->second;
}

const MemoryFileSystem::Node* MemoryFileSystem::resolve(const std::string& path) const {
  std::string current = normalized(path);
  // Follows at most 40 links, which is 41 lookups; a longer chain or a loop resolves to nullptr,
  // which callers treat as missing. A relative target is taken from the link's folder: link "d/l"
  // with target "f" leads to "d/f".
  for (int hops = 0; hops <= 40; ++hops) {
    const Node* node = find(current);
    if (node == nullptr || node->kind != PathKind::symbolicLink) return node;
    current = node->target.starts_with("/") ? node->target : parentOf(current) + "/" + node->target;
  }
  return nullptr;
}

SystemStatus MemoryFileSystem::requireParentFolder(const std::string& path, const char* operation) const {
  const std::string name = normalized(path);
  if (isRoot(name)) return SystemError{EEXIST, operation};
  // The parent is resolved through links, so a link to a folder serves as a parent.
  const Node* parent = resolve(parentOf(name));
  if (parent == nullptr) return SystemError{ENOENT, operation};
  if (parent->kind != PathKind::directory) return SystemError{ENOTDIR, operation};
  return {};
}

SystemResult<PathInfo> MemoryFileSystem::examineNoFollow(const std::string& path) {
  const Node* node = find(path);
  if (node == nullptr) return SystemError{ENOENT, "lstat"};
  PathInfo info;
  info.kind = node->kind;
  if (node->kind == PathKind::regularFile) info.size = node->content->size();
  if (node->kind == PathKind::symbolicLink) info.size = node->target.size();
  return info;
}

bool MemoryFileSystem::existsFollowingLinks(const std::string& path) { return resolve(path) != nullptr; }

// Missing ancestors are made first, deepest last: "a/b/c" on an empty tree makes "a", then "a/b",
// then "a/b/c". A name that resolves to a folder, even through a link, is accepted; one that
// resolves to a file is EEXIST.
SystemStatus MemoryFileSystem::createDirectories(const std::string& path) {
  if (path.empty()) return {};
  const std::string name = normalized(path);
  if (const Node* existing = resolve(name)) {
    if (existing->kind == PathKind::directory) return {};
    return SystemError{EEXIST, "mkdir"};
  }
  // The recursion stops at "." or "/", which always exist.
  if (resolve(parentOf(name)) == nullptr) VORLUNE_TRY(createDirectories(parentOf(name)));
  VORLUNE_TRY(requireParentFolder(name, "mkdir"));
  nodes_[name] = Node{PathKind::directory, nullptr, {}};
  return {};
}

SystemResult<std::unique_ptr<File>> MemoryFileSystem::openForReading(const std::string& path) {
  const Node* node = resolve(path);
  if (node == nullptr) return SystemError{ENOENT, "open"};
  // After resolve only files and folders remain, so this catches folders.
  if (node->kind != PathKind::regularFile) return SystemError{EISDIR, "open"};
  return std::unique_ptr<File>(std::make_unique<MemoryFile>(node->content, false));
}

// The mode is ignored; nothing here keeps permissions.
SystemResult<std::unique_ptr<File>> MemoryFileSystem::createExclusive(const std::string& path, unsigned) {
  VORLUNE_TRY(requireParentFolder(path, "open"));
  // find, not resolve: a link at the name blocks creation even when it leads nowhere, as O_EXCL
  // does.
  if (find(path) != nullptr) return SystemError{EEXIST, "open"};
  auto content = std::make_shared<std::string>();
  nodes_[normalized(path)] = Node{PathKind::regularFile, content, {}};
  return std::unique_ptr<File>(std::make_unique<MemoryFile>(content, true));
}

SystemStatus MemoryFileSystem::link(const std::string& from, const std::string& to) {
  const Node* source = find(from);
  if (source == nullptr) return SystemError{ENOENT, "link"};
  if (source->kind == PathKind::directory) return SystemError{EPERM, "link"};
  VORLUNE_TRY(requireParentFolder(to, "link"));
  if (find(to) != nullptr) return SystemError{EEXIST, "link"};
  // Copying the Node shares the content pointer, so writes through either name show in both.
  // Linking a symbolic link copies the link itself.
  nodes_[normalized(to)] = *source;
  return {};
}

SystemStatus MemoryFileSystem::rename(const std::string& from, const std::string& to) {
  Node* source = find(from);
  if (source == nullptr) return SystemError{ENOENT, "rename"};
  // Moving only a folder's own entry would leave its children keyed under the old path.
  if (source->kind == PathKind::directory) return SystemError{EXDEV, "rename"};  // files and links only here
  VORLUNE_TRY(requireParentFolder(to, "rename"));
  if (const Node* target = find(to); target != nullptr && target->kind == PathKind::directory) {
    return SystemError{EISDIR, "rename"};
  }
  // The node is copied before the erase because erasing from the map invalidates `source`. An
  // existing file or link at `to` is simply overwritten.
  Node moved = *source;
  nodes_.erase(normalized(from));
  nodes_[normalized(to)] = std::move(moved);
  return {};
}

SystemStatus MemoryFileSystem::remove(const std::string& path) {
  const Node* node = find(path);
  if (node == nullptr) return SystemError{ENOENT, "unlink"};
  if (node->kind == PathKind::directory) return SystemError{EISDIR, "unlink"};
  // Open MemoryFile objects still hold the shared content, so their reads and writes keep working.
  nodes_.erase(normalized(path));
  return {};
}

SystemStatus MemoryFileSystem::syncFolder(const std::string& path) {
  const Node* node = resolve(path);
  if (node == nullptr) return SystemError{ENOENT, "open"};
  if (node->kind != PathKind::directory) return SystemError{ENOTDIR, "open"};
  return {};
}

// Replaces any entry at the path, a folder included, and makes the missing parents while ignoring
// their errors.
void MemoryFileSystem::writeFile(const std::string& path, std::string_view content) {
  (void)createDirectories(parentOf(path));
  nodes_[normalized(path)] = Node{PathKind::regularFile, std::make_shared<std::string>(content), {}};
}

void MemoryFileSystem::makeSymbolicLink(const std::string& path, const std::string& target) {
  (void)createDirectories(parentOf(path));
  nodes_[normalized(path)] = Node{PathKind::symbolicLink, nullptr, target};
}

std::optional<std::string> MemoryFileSystem::contentOf(const std::string& path) const {
  const Node* node = resolve(path);
  if (node == nullptr || node->kind != PathKind::regularFile) return std::nullopt;
  return *node->content;
}

// The names come out sorted because the map iterates keys in order and all children share the
// folder's prefix. The folder is found without following links, so a link to a folder yields
// nullopt.
std::optional<std::vector<std::string>> MemoryFileSystem::namesIn(const std::string& folder) const {
  const std::string name = normalized(folder);
  const Node* node = find(name);
  if (node == nullptr || node->kind != PathKind::directory) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [path, child] : nodes_) {
    if (isRoot(path) || parentOf(path) != name) continue;
    const std::size_t slash = path.rfind('/');
    names.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  return names;
}

}  // namespace vorlune::platform
