#pragma once
// Where a program keeps its files, decided in one place. The home folder comes from the password
// database, never from $HOME (a caller controls the environment); the XDG folders follow their
// variables when those hold absolute paths, as the XDG base directory rules say.
#include <map>
#include <optional>
#include <string>

namespace vorlune::platform {

// The environment variables the folders depend on (XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME,
// XDG_DOWNLOAD_DIR), by name.
using FolderEnvironment = std::map<std::string, std::string>;

class UserFolders {
 public:
  // The effective user's folders: home from the password database, the variables from this process.
  static std::optional<UserFolders> ofCurrentUser();
  // Folders for a given home and environment (tests, and programs that are told their home).
  static UserFolders forHome(std::string home, FolderEnvironment environment = {});

  const std::string& home() const { return home_; }
  // $XDG_DATA_HOME, else ~/.local/share (stands in for Application Support).
  std::string dataHome() const;
  // $XDG_CACHE_HOME, else ~/.cache.
  std::string cacheHome() const;
  // $XDG_STATE_HOME, else ~/.local/state.
  std::string stateHome() const;
  // $XDG_DOWNLOAD_DIR, else ~/Downloads.
  std::string downloads() const;

  // The product's own folders.
  std::string vorluneData() const { return dataHome() + "/vorlune"; }
  std::string vorluneState() const { return stateHome() + "/vorlune"; }
  // The per-user temporary folder, ~/.cache/vorlune/tmp (kept below the home whatever
  // XDG_CACHE_HOME says, so every program and version agrees on it).
  std::string temporary() const { return home_ + "/.cache/vorlune/tmp"; }
  // The keychain folder, ~/.local/share/vorlune/keychain, below the home for the same reason.
  std::string keychain() const { return home_ + "/.local/share/vorlune/keychain"; }

 private:
  UserFolders(std::string home, FolderEnvironment environment)
      : home_(std::move(home)), environment_(std::move(environment)) {}
  std::string fromVariable(const char* name, const char* underHome) const;

  std::string home_;  // absolute, without a trailing slash
  FolderEnvironment environment_;
};

// Home folder of the effective user from the password database.
std::optional<std::string> homeFromPasswordDatabase();

}  // namespace vorlune::platform
