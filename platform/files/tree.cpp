#include "platform/files/tree.h"

#include <fcntl.h>
#include <stdio.h>

#include <filesystem>
#include <system_error>

namespace vorlune::platform {
namespace {

namespace fs = std::filesystem;

SystemError fromErrorCode(const std::error_code& error, const std::string& operation) {
  return SystemError{error.value(), operation};
}

}  // namespace

SystemStatus copyTree(const std::string& from, const std::string& to) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(from, error);
  if (error) return fromErrorCode(error, "copy of " + from);
  if (fs::exists(fs::symlink_status(to, error))) return SystemError{EEXIST, "copy to " + to};
  if (fs::is_directory(status)) {
    fs::create_directory(to, error);
    if (!error) fs::permissions(to, status.permissions(), fs::perm_options::replace, error);
  }
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) return fromErrorCode(error, "copy of " + from);
  return {};
}

SystemStatus removeTree(const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) return fromErrorCode(error, "removal of " + path);
  return {};
}

SystemStatus exchangePaths(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return lastSystemError(("exchange of " + a).c_str());
  }
  return {};
}

SystemStatus moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return lastSystemError(("move of " + from).c_str());
  }
  return {};
}

}  // namespace vorlune::platform
