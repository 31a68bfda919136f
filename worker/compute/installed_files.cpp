/*
 * Resolves paths below an installation root and reads the files found there, with require turning
 * any failed check into reject_installation. installed_path accepts only a root equal to its real
 * path, enters each component through the folder before it, and demands a regular file with one
 * link. Readers then resolve again and compare size and modification time, so a file swapped or
 * changed during the read is refused. verify_model_pack checks the manifest, then hashes each
 * listed object.
 */
#include "worker/compute/installed_files.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/descriptor_io.h"
#include "platform/files/directory.h"
#include "platform/files/unique_fd.h"

namespace vorlune::inference::compute {

namespace {

using ipc::Json;

constexpr std::size_t kMaxRelativePath = 4096;
constexpr std::size_t kModelPackLimit = 1'048'576;
constexpr std::size_t kHashPieceBytes = 1'048'576;
// 2^34 bytes per object; kMaxModelPackBytes, 2^35, bounds the whole pack.
constexpr std::uint64_t kMaxModelObjectBytes = 17'179'869'184;
constexpr std::uint64_t kMaxModelPackBytes = 34'359'738'368;
constexpr std::size_t kMaxModelObjects = 64;

void require(bool condition) {
  if (!condition) reject_installation();
}

// Refusing '.' and '..' keeps the walk from climbing out of the root; a name like 'a..b' still
// passes.
bool component_allowed(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  for (char c : component) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Two snapshots that differ mean the file changed between them.
struct FileIdentity {
  std::uint64_t size = 0;
  struct timespec modified {};

  bool operator==(const FileIdentity& other) const {
    return size == other.size && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileIdentity identity_of(const std::string& path) {
  struct stat status {};
  require(::lstat(path.c_str(), &status) == 0);
  return FileIdentity{static_cast<std::uint64_t>(status.st_size), status.st_mtim};
}

class Descriptor {
 public:
  // O_NOFOLLOW refuses to open through a final symbolic link.
  explicit Descriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
    require(fd_.valid());
  }

  // Exactly `length` bytes, or a refusal.
  void read_exactly(char* into, std::size_t length) {
    require(bool(platform::readExact(fd_.get(), std::span(reinterpret_cast<std::uint8_t*>(into), length))));
  }

  // A one-byte read returning 0 proves the file ends where expected; a file that grew since it was
  // sized fails here.
  void require_end() {
    std::uint8_t extra;
    const auto got = platform::readFully(fd_.get(), std::span(&extra, 1));
    require(got && got.value() == 0);
  }

 private:
  platform::UniqueFd fd_;
};

// "models/objects/x.gguf": the last component's text from its last dot, a leading dot not counting.
bool has_gguf_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot) == ".gguf";
}

}  // namespace

// Comparing root to its realpath refuses relative roots, links, '.' or '..' parts and a trailing
// slash.
std::string installed_path(const std::string& root, std::string_view relative) {
  require(!root.empty() && root.front() == '/');
  {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr), &std::free);
    require(real != nullptr && root == real.get());
  }
  require(!relative.empty() && relative.size() <= kMaxRelativePath && relative.front() != '/');
  require(relative.back() != '/');

  // Each folder is entered through the one before it and never through a link.
  auto folder = platform::Directory::open(root);
  require(bool(folder));
  std::string path = root;
  std::string name;
  std::size_t start = 0;
  // name lags one component behind, so after the loop folder holds the final entry:
  // 'models/objects/x.gguf' opens models, then objects, and ends with name 'x.gguf'.
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view component = relative.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;  // repeated separators count as one
    require(component_allowed(component));
    if (!name.empty()) {
      auto inner = folder->openFolder(name);
      require(bool(inner));
      folder = std::move(inner);
    }
    name = component;
    if (path.back() != '/') path += '/';
    path += component;
  }
  const auto status = folder->status(name);
  // A link count of one refuses a file that also has a hard link elsewhere.
  require(status && S_ISREG(status->st_mode) && status->st_nlink == 1);
  return path;
}

std::string read_metadata(const std::string& root, std::string_view relative, std::size_t limit) {
  const std::string path = installed_path(root, relative);
  const FileIdentity before = identity_of(path);
  require(before.size >= 1 && before.size <= limit);
  std::string bytes(static_cast<std::size_t>(before.size), '\0');
  {
    Descriptor file(path);
    file.read_exactly(bytes.data(), bytes.size());
    file.require_end();
  }
  // Resolving and snapshotting again after the read refuses a file replaced or modified meanwhile.
  require(installed_path(root, relative) == path && identity_of(path) == before);
  return bytes;
}

std::vector<std::string> verify_model_pack(const std::string& root, const TextProfile& profile) {
  const std::string pack_bytes = read_metadata(root, "models/ai-inference-model-pack-v1.json", kModelPackLimit);
  // Hashing the raw bytes before parsing and then demanding canonical form lets the profile digest
  // pin one exact manifest.
  require(sha256_hex(pack_bytes) == profile.model_pack_digest);
  const Json pack = ipc::parse_strict_json(pack_bytes);
  require(pack.is_object() && ipc::canonical_control_json(pack) == pack_bytes);

  require(has_exact_keys(pack, {"format", "schema_version", "files"}));
  require(is_text(pack.at("format"), "vorlune-ai-inference-model-pack"));
  const Json& schema = pack.at("schema_version");
  // Both the integer type and the value 1 are required, so 1.0 fails.
  require(schema.is_number_integer() && non_negative_integer(schema) == std::optional<std::uint64_t>(1));
  const Json& files = pack.at("files");
  require(files.is_array() && !files.empty() && files.size() <= kMaxModelObjects);

  std::vector<std::string> model_paths;
  std::vector<char> buffer(kHashPieceBytes);
  std::uint64_t total = 0;
  std::string previous;
  // From an empty previous, each path must sort strictly after the last, so duplicates are
  // refused.
  for (const Json& entry : files) {
    require(has_exact_keys(entry, {"path", "bytes", "sha256"}));
    require(entry.at("path").is_string() && entry.at("sha256").is_string() && entry.at("bytes").is_number_integer());
    const std::string& path_text = entry.at("path").get_ref<const std::string&>();
    require(path_text > previous);  // std::string compares bytes as unsigned char
    require(path_text.starts_with("models/objects/") && has_gguf_extension(path_text));
    const auto bytes = non_negative_integer(entry.at("bytes"));
    require(bytes.has_value() && *bytes >= 1 && *bytes <= kMaxModelObjectBytes);
    total += *bytes;
    require(total <= kMaxModelPackBytes);

    const std::string path = installed_path(root, path_text);
    const FileIdentity before = identity_of(path);
    require(before.size == *bytes);
    require(is_digest_string(entry.at("sha256")));

    Sha256 object_digest;
    {
      Descriptor file(path);
      // Pieces of up to 1 MiB: a 2.5 MiB object is read as 1, 1, then 0.5 MiB, never held whole.
      for (std::uint64_t left = *bytes; left > 0;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        file.read_exactly(buffer.data(), piece);
        object_digest.update(std::string_view(buffer.data(), piece));
        left -= piece;
      }
      file.require_end();
    }
    require(object_digest.finish_hex() == entry.at("sha256").get_ref<const std::string&>());
    require(installed_path(root, path_text) == path && identity_of(path) == before);
    model_paths.push_back(installed_path(root, path_text));
    previous = path_text;
  }
  return model_paths;
}

}  // namespace vorlune::inference::compute
