/*
 * Implements the bundle file operations over POSIX calls and platform helpers. exchange and move
 * first try the platform's single-step operations and, only when those answer EINVAL, fall back to
 * exchangeByRenames or moveByRename, which reach the same outcome with plain renames.
 * productRequirement builds the code requirement that signatures are checked against.
 */
#include "updater/context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/files/tree.h"

namespace vorlune::updater {

// lstat, not stat, so a dangling link still counts as present.
bool BundleDisk::exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

platform::SystemResult<bool> BundleDisk::isSymbolicLink(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return platform::lastSystemError(("lstat of " + path).c_str());
  return S_ISLNK(status.st_mode);
}

bool BundleDisk::writableFolder(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

platform::SystemStatus BundleDisk::createPrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return platform::lastSystemError(("mkdir of " + path).c_str());
  return {};
}

platform::SystemStatus BundleDisk::copyTree(const std::string& from, const std::string& to) {
  return platform::copyTree(from, to);
}

platform::SystemStatus BundleDisk::exchange(const std::string& a, const std::string& b) {
  auto swapped = platform::exchangePaths(a, b);
  if (!swapped && swapped.error().code == EINVAL) return exchangeByRenames(a, b);
  return swapped;
}

platform::SystemStatus BundleDisk::move(const std::string& from, const std::string& to) {
  auto moved = platform::moveWithoutReplacing(from, to);
  if (!moved && moved.error().code == EINVAL) return moveByRename(from, to);
  return moved;
}

namespace {

platform::SystemStatus renamed(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return platform::lastSystemError(("move of " + from).c_str());
  return {};
}

}  // namespace

platform::SystemStatus exchangeByRenames(const std::string& a, const std::string& b) {
  const std::string aside = a + ".aside";
  VORLUNE_TRY(moveByRename(b, aside));
  if (auto moved = renamed(a, b); !moved) {
    (void)renamed(aside, b);
    return moved;
  }
  if (auto moved = renamed(aside, a); !moved) {
    if (renamed(b, a)) (void)renamed(aside, b);
    return moved;
  }
  return {};
}

platform::SystemStatus moveByRename(const std::string& from, const std::string& to) {
  struct stat status {};
  // rename would replace an existing target without complaint, so this lstat check is what yields
  // EEXIST.
  if (::lstat(to.c_str(), &status) == 0) return SystemError{EEXIST, "move to " + to};
  return renamed(from, to);
}

platform::SystemStatus BundleDisk::removeTree(const std::string& path) { return platform::removeTree(path); }

platform::CodeRequirement productRequirement(const std::string& team) {
  return *platform::CodeRequirement::parse(
      "anchor apple generic and identifier \"app.vorlune.local\" and "
      "certificate leaf[subject.OU] = \"" +
      team + "\"");
}

}  // namespace vorlune::updater
