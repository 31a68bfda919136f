/*
 * Copies, removes, swaps and moves folder trees. Each path is resolved once to an open parent
 * folder and a last name. All later work then goes relative to open folder descriptors, so a link
 * inside a tree is copied or removed as a link and never entered. copyEntry and copyFolder call
 * each other down the source tree, and removeEntry and removeFolder do the same for removal.
 * Errors carry an operation text built from the path the caller gave, extended by each inner name.
 */
#include "platform/files/tree.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/directory.h"

namespace vorlune::platform {
namespace {

// Read, write and search for the owner; a fresh copied folder is created with exactly this, and
// openUp adds these bits to a folder's mode.
constexpr mode_t kOwnerAll = S_IRWXU;

SystemError failed(const std::string& operation) { return lastSystemError(operation.c_str()); }
// Keeps the code of a helper's failure but replaces its text, so the message names the caller's
// path rather than the inner operation.
SystemError relabel(const SystemError& error, const std::string& operation) { return {error.code, operation}; }

// The folder holding `path` as the user named it (links on the way followed) and the last name,
// which the tree operations then reach relative to that folder without following it.
struct Place {
  Directory folder;
  std::string name;
};

SystemResult<Place> placeOf(const std::string& path, const std::string& operation) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();  // "a/b/" names b
  const auto slash = trimmed.rfind('/');
  // For example "/srv/a/b/" trims to "/srv/a/b", giving name "b" and parent "/srv/a"; "x" gives
  // parent "."; "/x" gives parent "/".
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // The folder part is left to the kernel, ".." and links included, as the path always meant.
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  // "/" keeps its single slash and leaves an empty name. A last name of "." or ".." would reach
  // the parent or the folder above it rather than an entry inside it, so all three are refused
  // with EINVAL.
  if (name.empty() || name == "." || name == "..") return SystemError{EINVAL, operation};
  auto folder = Directory::openFollowingLinks(parent);
  if (!folder) return relabel(folder.error(), operation);
  return Place{std::move(*folder), std::move(name)};
}

// Describes the entry itself, not what a link points to.
SystemResult<struct stat> entryStatus(int folder, const std::string& name, const std::string& operation) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return failed(operation);
  return status;
}

// ---- copy

// One entry of the source folder copied into the copy's folder, possibly under another name.
struct CopyStep {
  // Every member is a reference, so a step must not outlive the folders and strings it was built
  // from; each call site builds it from values that live until the recursive call returns.
  const Directory& from;
  const std::string& fromName;
  const Directory& to;
  const std::string& toName;
  const std::string& path;  // the source's path, for messages
};

// Declared ahead because copyFolder and copyEntry call each other.
SystemStatus copyEntry(const CopyStep& step);

SystemStatus copyFile(const CopyStep& step, const struct stat& status) {
  const std::string operation = "copy of " + step.path;
  auto source = step.from.openFile(step.fromName, O_RDONLY);
  if (!source) return relabel(source.error(), operation);
  // O_EXCL makes an existing name fail with EEXIST instead of being overwritten, and mode 0600
  // keeps the partial copy private until fchmod gives it the source's bits.
  auto copy = step.to.openFile(step.toName, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!copy) return relabel(copy.error(), operation);
  char buffer[65536];
  for (;;) {
    // A read interrupted by a signal is retried; zero means end of file, and each chunk is written
    // out whole before the next read.
    const ssize_t got = retryOnInterrupt([&] { return ::read(source->get(), buffer, sizeof buffer); });
    if (got < 0) return failed(operation);
    if (got == 0) break;
    auto written = writeAll(copy->get(), std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!written) return relabel(written.error(), operation);
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits of st_mode.
  if (::fchmod(copy->get(), status.st_mode & 07777) != 0) return failed(operation);
  return {};
}

// The copy is made writable to its owner while it fills, and takes the source's mode only after its
// content is in: a read-only folder would otherwise refuse its own entries.
SystemStatus copyFolder(const CopyStep& step, const struct stat& status) {
  const std::string operation = "copy of " + step.path;
  auto source = step.from.openFolder(step.fromName);
  if (!source) return relabel(source.error(), operation);
  // mkdirat fails with EEXIST when the name is taken, so a copy never merges into an existing
  // folder.
  if (::mkdirat(step.to.fd(), step.toName.c_str(), kOwnerAll) != 0) return failed(operation);
  auto copy = step.to.openFolder(step.toName);
  if (!copy) return relabel(copy.error(), operation);
  auto names = source->names();
  if (!names) return relabel(names.error(), operation);
  for (const std::string& inner : *names) {
    // Inner entries keep their names, and the message path grows with them, e.g. "copy of
    // src/a/b".
    VORLUNE_TRY(copyEntry({*source, inner, *copy, inner, step.path + "/" + inner}));
  }
  auto moded = copy->setMode(status.st_mode & 07777);
  if (!moded) return relabel(moded.error(), operation);
  return {};
}

// Dispatches on the type of the entry itself. A link is recreated with the same target text,
// relative or absolute, and is never read through.
SystemStatus copyEntry(const CopyStep& step) {
  const std::string operation = "copy of " + step.path;
  VORLUNE_ASSIGN_OR_RETURN(const struct stat status, entryStatus(step.from.fd(), step.fromName, operation));
  if (S_ISDIR(status.st_mode)) return copyFolder(step, status);
  if (S_ISREG(status.st_mode)) return copyFile(step, status);
  if (S_ISLNK(status.st_mode)) {
    auto target = step.from.readLink(step.fromName);
    if (!target) return relabel(target.error(), operation);
    if (::symlinkat(target->c_str(), step.to.fd(), step.toName.c_str()) != 0) return failed(operation);
    return {};
  }
  // Devices, sockets and pipes are refused with EINVAL.
  return SystemError{EINVAL, operation + ": not a folder, file or link"};
}

// ---- removal

SystemStatus removeEntry(const Directory& folder, const std::string& name, const std::string& path);

// A folder of the user's own that they may not write or list is opened up first; anything owned by
// someone else keeps its mode, and its removal fails if the system says so.
SystemStatus openUp(const Directory& folder, const std::string& name, const struct stat& status,
                    const std::string& path) {
  // Skips entries owned by another user, and entries whose owner already has all of rwx. For
  // example, our own 0555 folder becomes 0755, with the other bits kept.
  if (status.st_uid != ::geteuid() || (status.st_mode & kOwnerAll) == kOwnerAll) return {};
  if (::fchmodat(folder.fd(), name.c_str(), (status.st_mode & 07777) | kOwnerAll, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed("removal of " + path);
  }
  return {};
}

SystemStatus removeFolder(const Directory& folder, const std::string& name, const struct stat& status,
                          const std::string& path) {
  const std::string operation = "removal of " + path;
  VORLUNE_TRY(openUp(folder, name, status, path));
  auto inner = folder.openFolder(name);
  if (!inner) return relabel(inner.error(), operation);
  auto opened = inner->status();
  // If the folder now open is not the object that was examined, the name was replaced in between,
  // so the removal stops with EAGAIN instead of emptying whatever sits there now.
  if (!opened || !sameObject(*opened, status)) return SystemError{EAGAIN, operation + ": changed while removed"};
  auto names = inner->names();
  if (!names) return relabel(names.error(), operation);
  for (const std::string& each : *names) VORLUNE_TRY(removeEntry(*inner, each, path + "/" + each));
  // AT_REMOVEDIR removes only an empty folder, which is why every entry goes first.
  if (::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) != 0) return failed(operation);
  return {};
}

SystemStatus removeEntry(const Directory& folder, const std::string& name, const std::string& path) {
  const std::string operation = "removal of " + path;
  auto status = entryStatus(folder.fd(), name, operation);
  // An entry already gone counts as removed, so entries that vanish during the walk do not fail
  // the removal.
  if (!status) return status.error().code == ENOENT ? SystemStatus{} : SystemStatus{status.error()};
  if (S_ISDIR(status->st_mode)) return removeFolder(folder, name, *status, path);
  // Files, links and every other non-folder are unlinked by name; a link's target is untouched.
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return failed(operation);
  return {};
}

}  // namespace

// The source must exist. Anything already at the destination name, even a dangling link, is
// refused with EEXIST before any copying starts.
SystemStatus copyTree(const std::string& from, const std::string& to) {
  VORLUNE_ASSIGN_OR_RETURN(const Place source, placeOf(from, "copy of " + from));
  VORLUNE_ASSIGN_OR_RETURN(const Place copy, placeOf(to, "copy to " + to));
  VORLUNE_TRY(entryStatus(source.folder.fd(), source.name, "copy of " + from));
  struct stat existing {};
  if (::fstatat(copy.folder.fd(), copy.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return SystemError{EEXIST, "copy to " + to};
  }
  return copyEntry({source.folder, source.name, copy.folder, copy.name, from});
}

SystemStatus removeTree(const std::string& path) {
  struct stat status {};
  // A missing path, including one whose parent is missing too, returns success here before placeOf
  // would fail on opening the parent.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return failed("removal of " + path);
  }
  VORLUNE_ASSIGN_OR_RETURN(const Place place, placeOf(path, "removal of " + path));
  return removeEntry(place.folder, place.name, path);
}

SystemStatus exchangePaths(const std::string& a, const std::string& b) {
  // Both names must exist; relative paths resolve against the current working directory.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return lastSystemError(("exchange of " + a).c_str());
  }
  return {};
}

SystemStatus moveWithoutReplacing(const std::string& from, const std::string& to) {
  // Unlike plain rename, an existing `to` is never replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return lastSystemError(("move of " + from).c_str());
  }
  return {};
}

}  // namespace vorlune::platform
