#include "platform/codeidentity/bundle_seal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/text.h"
#include "common/sha256.h"

namespace vorlune::platform {

namespace {

constexpr std::size_t kMaxEntries = 100000;
constexpr const char* kResourceSealFolder = "Contents/_CodeSignature";
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxSealBytes = 16 * 1024 * 1024;

struct Entry {
  std::string path;  // relative to the bundle
  std::string line;
  bool executable = false;
  bool directory = false;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string octal(mode_t mode) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
  return buffer;
}

bool hashFile(int fd, std::string* hex, std::uint64_t* size) {
  Sha256 hash;
  std::vector<std::uint8_t> buffer(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  *hex = hash.finish_hex();
  *size = total;
  return true;
}

// A relative link target that stays inside the bundle, seen from `linkPath`.
bool staysInside(const std::string& linkPath, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  int depth = static_cast<int>(std::count(linkPath.begin(), linkPath.end(), '/'));
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string piece = target.substr(start, end - start);
    if (piece == "..") {
      if (--depth < 0) return false;
    } else if (!piece.empty() && piece != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

bool walk(int dirFd, const std::string& prefix, int depth, std::vector<Entry>* entries, CodeIdentityError* error) {
  if (depth > kMaxDepth) {
    *error = CodeIdentityError::resourcesModified;
    return false;
  }
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    *error = CodeIdentityError::ioFailure;
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (path.find_first_of("\t\n") != std::string::npos || entries->size() >= kMaxEntries) {
      *error = CodeIdentityError::resourcesModified;
      return false;
    }
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = CodeIdentityError::ioFailure;
      return false;
    }
    Entry entry;
    entry.path = path;
    if (S_ISDIR(st.st_mode)) {
      entry.directory = true;
      entry.line = "dir\t" + octal(st.st_mode) + "\t-\t-\t" + path;
      entries->push_back(entry);
      Fd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) {
        *error = CodeIdentityError::ioFailure;
        return false;
      }
      if (!walk(child.get(), path, depth + 1, entries, error)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(4097);
      const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size() - 1);
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size() - 1) {
        *error = CodeIdentityError::ioFailure;
        return false;
      }
      const std::string text(target.data(), static_cast<std::size_t>(n));
      if (!staysInside(path, text) || text.find_first_of("\t\n") != std::string::npos) {
        *error = CodeIdentityError::resourcesModified;
        return false;
      }
      entry.line = "link\t" + octal(st.st_mode) + "\t-\t-\t" + path + "\t" + text;
      entries->push_back(entry);
    } else if (S_ISREG(st.st_mode)) {
      Fd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      std::string digest;
      std::uint64_t size = 0;
      if (file.get() < 0 || !hashFile(file.get(), &digest, &size)) {
        *error = CodeIdentityError::ioFailure;
        return false;
      }
      entry.executable = (st.st_mode & 0111) != 0;
      entry.line = "file\t" + octal(st.st_mode) + "\t" + std::to_string(size) + "\t" + digest + "\t" + path;
      entries->push_back(entry);
    } else {
      *error = CodeIdentityError::resourcesModified;
      return false;
    }
  }
  return true;
}

bool scan(const std::string& bundle, std::vector<Entry>* entries, CodeIdentityError* error) {
  Fd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    *error = CodeIdentityError::ioFailure;
    return false;
  }
  if (!walk(root.get(), "", 0, entries, error)) return false;
  std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return true;
}

std::string sealText(const std::vector<Entry>& entries, const std::string& mainExecutable) {
  std::string text = "vorlune-resource-seal-v1\n";
  for (const auto& e : entries) {
    // The seal's own folder appears only once the seal is written, so it is left out too.
    if (e.path == kResourceSealPath || e.path == kResourceSealFolder || e.path == mainExecutable) continue;
    text += e.line;
    text += '\n';
  }
  return text;
}

bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::optional<std::string> readSeal(const std::string& bundle) {
  Fd fd(::open((bundle + "/" + kResourceSealPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxSealBytes) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace

std::optional<std::string> computeResourceSeal(const std::string& bundle, const std::string& mainExecutable,
                                               CodeIdentityError* error) {
  std::vector<Entry> entries;
  if (!scan(bundle, &entries, error)) return std::nullopt;
  return sealText(entries, mainExecutable);
}

std::optional<CodeIdentity> bundleIdentity(const std::string& bundle, const std::string& mainExecutable,
                                           const TrustAnchors& anchors,
                                           const std::optional<CodeRequirement>& requirement, bool deep,
                                           CodeIdentityError* error) {
  Fd main(::open((bundle + "/" + mainExecutable).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (main.get() < 0) {
    *error = CodeIdentityError::ioFailure;
    return std::nullopt;
  }
  auto identity = staticIdentity(main.get(), anchors, requirement, error);
  if (!identity) return std::nullopt;
  auto info = readSignature(main.get(), error);
  if (!info) return std::nullopt;
  auto stored = readSeal(bundle);
  if (!info->directory.resourcesSha256 || !stored) {
    *error = CodeIdentityError::resourcesModified;
    return std::nullopt;
  }
  const auto digest = sha256(*stored);
  std::vector<Entry> entries;
  if (!std::equal(digest.begin(), digest.end(), info->directory.resourcesSha256->begin()) ||
      !scan(bundle, &entries, error) || sealText(entries, mainExecutable) != *stored) {
    if (*error != CodeIdentityError::ioFailure) *error = CodeIdentityError::resourcesModified;
    return std::nullopt;
  }
  if (!deep) return identity;

  std::vector<std::string> nested;  // nested applications, outermost first
  for (const auto& e : entries) {
    const bool inNested = std::any_of(nested.begin(), nested.end(), [&](const std::string& n) { return under(e.path, n); });
    if (inNested) continue;
    const auto slash = e.path.rfind('/');
    const std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    if (e.directory && name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
      nested.push_back(e.path);
      CodeIdentityError inner{};
      auto nestedIdentity = bundleIdentity(bundle + "/" + e.path, "Contents/MacOS/" + name.substr(0, name.size() - 4),
                                           anchors, std::nullopt, true, &inner);
      if (!nestedIdentity || nestedIdentity->team != identity->team) {
        *error = CodeIdentityError::nestedCodeInvalid;
        return std::nullopt;
      }
    } else if (e.executable && !e.directory && e.path != mainExecutable) {
      Fd fd(::open((bundle + "/" + e.path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      CodeIdentityError inner{};
      auto code = fd.get() < 0 ? std::nullopt : staticIdentity(fd.get(), anchors, std::nullopt, &inner);
      if (!code || code->team != identity->team) {
        *error = CodeIdentityError::nestedCodeInvalid;
        return std::nullopt;
      }
    }
  }
  return identity;
}

}  // namespace vorlune::platform
