/*
 * Works out a user's folders. The home comes from the effective user's password entry, and the XDG
 * variables are captured once. A variable that holds an absolute path is used as the folder;
 * otherwise the folder is a fixed place under the home. ofCurrentUser reads both the home and the
 * variables from the process, while forHome takes them from the caller.
 */
#include "platform/folders/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vorlune::platform {
namespace {

// Only these variables are copied from the process environment.
constexpr const char* kVariables[] = {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DOWNLOAD_DIR"};

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<std::string> homeFromPasswordDatabase() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A failed lookup, no entry, or a missing or relative home directory gives no folders at all.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::optional<UserFolders> UserFolders::ofCurrentUser() {
  std::optional<std::string> home = homeFromPasswordDatabase();
  if (!home) return std::nullopt;
  FolderEnvironment environment;
  for (const char* name : kVariables) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  return forHome(std::move(*home), std::move(environment));
}

UserFolders UserFolders::forHome(std::string home, FolderEnvironment environment) {
  return UserFolders(withoutTrailingSlashes(std::move(home)), std::move(environment));
}

std::string UserFolders::fromVariable(const char* name, const char* underHome) const {
  const auto found = environment_.find(name);
  // A variable that is unset, empty or relative is treated as absent.
  if (found != environment_.end() && !found->second.empty() && found->second[0] == '/') {
    return withoutTrailingSlashes(found->second);
  }
  // A home of "/" yields "/.cache" rather than "//.cache".
  return (home_ == "/" ? "" : home_) + underHome;
}

std::string UserFolders::dataHome() const { return fromVariable("XDG_DATA_HOME", "/.local/share"); }
std::string UserFolders::cacheHome() const { return fromVariable("XDG_CACHE_HOME", "/.cache"); }
std::string UserFolders::stateHome() const { return fromVariable("XDG_STATE_HOME", "/.local/state"); }
std::string UserFolders::downloads() const { return fromVariable("XDG_DOWNLOAD_DIR", "/Downloads"); }

}  // namespace vorlune::platform
