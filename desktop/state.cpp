/*
 * Locates the per-user state folder and the bundle's resource folder, and keeps a UUID in a file.
 * stateDirectory creates and checks the folder, and currentStateDirectory wraps it for the current
 * user with a readable message. persistentIdentifier returns savedIdentifier's result when the
 * file holds one. Otherwise it writes a fresh UUID through replaceFile.
 */
#include "desktop/state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "common/text.h"
#include "desktop/session_token.h"
#include "platform/files/file_system.h"

namespace vorlune::desktop {
namespace {

// An honest file is 37 bytes; white space around it is allowed, a larger file is replaced.
constexpr std::size_t kMaxIdentifierFileBytes = 4096;

std::string trimmedLowerCase(std::string_view text) {
  // Passing the character as unsigned char keeps isspace defined for bytes above 127. "  ABC\n"
  // becomes "abc".
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return ascii_lower(text);
}

// The identifier in the file, or none when it is missing, not a regular file or malformed.
std::optional<std::string> savedIdentifier(const platform::Directory& folder, const std::string& name) {
  // O_NONBLOCK keeps a FIFO at the name from hanging the open; fstat then refuses anything that is
  // not a regular file.
  auto file = folder.openFile(name, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // A file over the cap fails to read and is therefore replaced.
  auto bytes = platform::readToEnd(file->get(), kMaxIdentifierFileBytes);
  if (!bytes) return std::nullopt;
  std::string identifier = trimmedLowerCase(*bytes);
  // The check runs after trimming and lowering, so an upper-case or padded UUID is accepted.
  if (!is_lower_uuid(identifier)) return std::nullopt;
  return identifier;
}

}  // namespace

Result<platform::Directory, SystemError> stateDirectory(const platform::UserFolders& folders) {
  const std::string dataHome = folders.dataHome();
  VORLUNE_TRY(platform::posixFileSystem().createDirectories(dataHome));
  // The data home itself is opened following links.
  VORLUNE_ASSIGN_OR_RETURN(const platform::Directory parent, platform::Directory::openFollowingLinks(dataHome));
  // EEXIST is tolerated so an existing folder is reused; mode 0700 applies only to a newly made
  // one.
  if (auto made = parent.createFolder(kStateFolderName, 0700); !made && made.error().code != EEXIST) {
    return std::move(made).error();
  }
  VORLUNE_ASSIGN_OR_RETURN(platform::Directory state,
                           parent.openFolder(kStateFolderName, platform::Ownership::ownedByUser));
  // Resets an existing folder's mode to 0700.
  VORLUNE_TRY(state.setMode(0700));
  return state;
}

Result<platform::Directory, std::string> currentStateDirectory() {
  auto folders = platform::UserFolders::ofCurrentUser();
  // Without user folders, the message is the text for ENOENT.
  if (!folders) return std::string(std::strerror(ENOENT));
  auto state = stateDirectory(*folders);
  // Formed as "operation: system message".
  if (!state) return state.error().operation + ": " + std::strerror(state.error().code);
  return std::move(*state);
}

Result<std::filesystem::path, HostError> resourceDirectory(const platform::Bundle& bundle) {
  auto resources = bundle.resourceDirectory();
  if (!resources) return HostError::missingResource(resourceName(Resource::applicationResources));
  return *resources;
}

Result<std::string, SystemError> persistentIdentifier(const platform::Directory& folder, const std::string& name) {
  if (auto saved = savedIdentifier(folder, name)) return *saved;
  const std::optional<std::string> fresh = newLowerUuid();
  // A generator failure is reported as EIO under "getrandom".
  if (!fresh) return SystemError{EIO, "getrandom"};
  // The file is written with a trailing line feed and mode 0600.
  VORLUNE_TRY(folder.replaceFile(name, *fresh + "\n", 0600));
  return *fresh;
}

Result<std::string, SystemError> installationIdentifier(const platform::Directory& stateDirectory) {
  return persistentIdentifier(stateDirectory, kInstallationIdFile);
}

}  // namespace vorlune::desktop
