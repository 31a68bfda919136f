/*
 * Builds and verifies a text seal over a bundle's contents. scan walks every folder, symbolic link
 * and regular file through walk and addEntry, recording mode, size and SHA-256 as one
 * tab-separated line per entry, then sorts the entries by path. sealText joins the lines, leaving
 * out the seal, its folder and the main executable. bundleIdentity checks the main executable's
 * signature, requires the stored seal to hash to the digest in that signature, and requires a
 * fresh scan to reproduce the seal exactly. With deep set, it also checks nested .app bundles
 * recursively and other executables one by one, and each must have the same team.
 */
#include "platform/codeidentity/bundle_seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/relative_link.h"
#include "common/text.h"
#include "common/sha256.h"
#include "platform/files/directory.h"
#include "platform/files/unique_fd.h"

namespace vorlune::platform {

namespace {

constexpr std::size_t kMaxEntries = 100000;
constexpr const char* kResourceSealFolder = "Contents/_CodeSignature";
constexpr int kMaxDepth = 64;
// Stored seals larger than 16 MiB are not read.
constexpr std::size_t kMaxSealBytes = 16 * 1024 * 1024;

struct Entry {
  std::string path;  // relative to the bundle
  std::string line;
  // Set for regular files with any execute bit; the deep check uses it.
  bool executable = false;
  bool directory = false;
};

using Fd = UniqueFd;

std::string octal(mode_t mode) {
  char buffer[8];
  // Only permission and special bits are kept and the file type is dropped: a folder with mode
  // 040755 prints "0755".
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
  return buffer;
}

bool hashFile(int fd, std::string* hex, std::uint64_t* size) {
  Sha256 hash;
  std::vector<std::uint8_t> buffer(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    auto got = readFully(fd, buffer);
    if (!got) return false;
    hash.update(std::span<const std::uint8_t>(buffer.data(), got.value()));
    total += got.value();
    // A read shorter than the buffer ends the loop and is taken as end of file; size counts every
    // byte hashed.
    if (got.value() < buffer.size()) break;
  }
  *hex = hash.finish_hex();
  *size = total;
  return true;
}

// error must not be null; it is written unconditionally.
bool fail(CodeIdentityError* error, CodeIdentityError what) {
  *error = what;
  return false;
}

bool walk(const Directory& folder, const std::string& prefix, int depth, std::vector<Entry>* entries,
          CodeIdentityError* error);

// One entry of the seal: its line, and for a folder everything below it.
bool addEntry(const Directory& folder, const std::string& name, const std::string& path, int depth,
              std::vector<Entry>* entries, CodeIdentityError* error) {
  auto status = folder.status(name);
  if (!status) return fail(error, CodeIdentityError::ioFailure);
  const struct stat& st = status.value();
  Entry entry;
  entry.path = path;
  if (S_ISDIR(st.st_mode)) {
    entry.directory = true;
    // A folder's line comes before the lines of its contents and has no size or digest, shown as
    // "-".
    entry.line = "dir\t" + octal(st.st_mode) + "\t-\t-\t" + path;
    entries->push_back(entry);
    auto child = folder.openFolder(name);
    if (!child) return fail(error, CodeIdentityError::ioFailure);
    return walk(child.value(), path, depth + 1, entries, error);
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = folder.readLink(name);
    if (!target || target.value().empty()) return fail(error, CodeIdentityError::ioFailure);
    const std::string& text = target.value();
    // Links are recorded, not followed. A target rejected by is_contained_link_target, or one
    // containing a tab or line break that would break the tab- and newline-separated format,
    // counts as modified resources.
    if (!is_contained_link_target(path, text) || text.find_first_of("\t\n") != std::string::npos) {
      return fail(error, CodeIdentityError::resourcesModified);
    }
    entry.line = "link\t" + octal(st.st_mode) + "\t-\t-\t" + path + "\t" + text;
    entries->push_back(entry);
    return true;
  }
  // Anything other than a folder, link or regular file, such as a socket or device, is refused.
  if (!S_ISREG(st.st_mode)) return fail(error, CodeIdentityError::resourcesModified);
  auto file = folder.openFile(name, O_RDONLY | O_NONBLOCK);
  std::string digest;
  std::uint64_t size = 0;
  if (!file || !hashFile(file.value().get(), &digest, &size)) return fail(error, CodeIdentityError::ioFailure);
  entry.executable = (st.st_mode & 0111) != 0;
  // Fields are type, mode, size, hex digest and path, separated by tabs, as in file, 0644, 1234,
  // digest, Contents/Resources/x.
  entry.line = "file\t" + octal(st.st_mode) + "\t" + std::to_string(size) + "\t" + digest + "\t" + path;
  entries->push_back(entry);
  return true;
}

bool walk(const Directory& folder, const std::string& prefix, int depth, std::vector<Entry>* entries,
          CodeIdentityError* error) {
  // Nesting deeper than 64 folders is refused as modified resources, which also bounds the
  // recursion.
  if (depth > kMaxDepth) return fail(error, CodeIdentityError::resourcesModified);
  auto names = folder.names();
  if (!names) return fail(error, CodeIdentityError::ioFailure);
  for (const auto& name : names.value()) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    // Names with a tab or newline are refused for the same format reason; the entry cap is checked
    // before each name, folders included.
    if (path.find_first_of("\t\n") != std::string::npos || entries->size() >= kMaxEntries) {
      return fail(error, CodeIdentityError::resourcesModified);
    }
    if (!addEntry(folder, name, path, depth, entries, error)) return false;
  }
  return true;
}

bool scan(const std::string& bundle, std::vector<Entry>* entries, CodeIdentityError* error) {
  auto root = Directory::open(bundle);
  if (!root) return fail(error, CodeIdentityError::ioFailure);
  if (!walk(root.value(), "", 0, entries, error)) return false;
  // Sorting by path makes the text independent of listing order. The comparison is bytewise, so
  // "a.txt" sorts before "a/b" ('.' is below '/'), and a folder always precedes its contents.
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
  // True only for a strict descendant: under("A.app/x", "A.app") holds, while "A.app" itself and
  // "A.apple/x" do not.
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::optional<std::string> readSeal(const std::string& bundle) {
  // O_NOFOLLOW refuses a seal that is a symbolic link, and the type and size checks run fstat on
  // the opened descriptor, so they describe the file that is actually read.
  Fd fd(::open((bundle + "/" + kResourceSealPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxSealBytes) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (!readExact(fd.get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()))) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> computeResourceSeal(const std::string& bundle, const std::string& mainExecutable,
                                               CodeIdentityError* error) {
  std::vector<Entry> entries;
  if (!scan(bundle, &entries, error)) return std::nullopt;
  // bundleIdentity rebuilds this same text and requires it to equal the stored seal byte for byte.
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
  // The main executable's signature and requirement are checked before any resource, and the
  // resourcesSha256 it carries anchors the seal below.
  auto identity = staticIdentity(main.get(), anchors, requirement, error);
  if (!identity) return std::nullopt;
  auto info = readSignature(main.get(), error);
  if (!info) return std::nullopt;
  auto stored = readSeal(bundle);
  // A signature without a resource digest, or a missing or unreadable seal, counts as modified
  // resources.
  if (!info->directory.resourcesSha256 || !stored) {
    *error = CodeIdentityError::resourcesModified;
    return std::nullopt;
  }
  const auto digest = sha256(*stored);
  std::vector<Entry> entries;
  // Two checks: the stored seal must hash to the signed digest, and a fresh scan must reproduce it
  // exactly, so any added, removed or changed entry fails.
  if (!std::equal(digest.begin(), digest.end(), info->directory.resourcesSha256->begin()) ||
      !scan(bundle, &entries, error) || sealText(entries, mainExecutable) != *stored) {
    // An I/O failure from the scan is kept; every other failure in this step is reported as
    // resourcesModified.
    if (*error != CodeIdentityError::ioFailure) *error = CodeIdentityError::resourcesModified;
    return std::nullopt;
  }
  if (!deep) return identity;

  std::vector<std::string> nested;  // nested applications, outermost first
  // Because entries are sorted, a nested .app folder comes before its contents, which its own
  // recursive check covers, so they are skipped here.
  for (const auto& e : entries) {
    const bool inNested =
        std::any_of(nested.begin(), nested.end(), [&](const std::string& n) { return under(e.path, n); });
    if (inNested) continue;
    const auto slash = e.path.rfind('/');
    const std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    if (e.directory && name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
      nested.push_back(e.path);
      CodeIdentityError inner{};
      // The nested main executable is taken to be Contents/MacOS/ followed by the folder name
      // without .app: "Contents/Helpers/Tool.app" is checked with "Contents/MacOS/Tool". No
      // requirement is passed, and the nested check is deep as well.
      auto nestedIdentity = bundleIdentity(bundle + "/" + e.path, "Contents/MacOS/" + name.substr(0, name.size() - 4),
                                           anchors, std::nullopt, true, &inner);
      // The inner error is discarded; any failure or a different team is reported as
      // nestedCodeInvalid.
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
