#include "updater/context.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/tree.h"

namespace vorlune::updater {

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
  return platform::exchangePaths(a, b);
}

platform::SystemStatus BundleDisk::move(const std::string& from, const std::string& to) {
  return platform::moveWithoutReplacing(from, to);
}

platform::SystemStatus BundleDisk::removeTree(const std::string& path) { return platform::removeTree(path); }

platform::CodeRequirement productRequirement(const std::string& team) {
  return *platform::CodeRequirement::parse(
      "anchor apple generic and identifier \"app.vorlune.local\" and "
      "certificate leaf[subject.OU] = \"" +
      team + "\"");
}

}  // namespace vorlune::updater
