#pragma once
// Where the application keeps its state and finds its resources, and the identifier that names
// this installation. Callers ask for the state directory each time they need it; nothing caches it.
#include <filesystem>
#include <string>

#include "common/result.h"
#include "desktop/host_error.h"
#include "platform/bundle/bundle.h"
#include "platform/files/directory.h"
#include "platform/folders/folders.h"

namespace vorlune::desktop {

inline constexpr const char* kStateFolderName = "app.vorlune.local";
inline constexpr const char* kInstallationIdFile = "installation-id";

// The folder "app.vorlune.local" in the user's data home (made with its parents when missing), mode
// 0700 (repaired when it has another mode). A link in its place, something other than a folder, or a
// folder of another owner is refused: what is kept there is the user's alone.
Result<platform::Directory, SystemError> stateDirectory(const platform::UserFolders& folders);
// The same for the user running this process; a failure as the text the user is shown.
Result<platform::Directory, std::string> currentStateDirectory();

// The bundle's resource folder, or HostError missingResource "its application resources".
Result<std::filesystem::path, HostError> resourceDirectory(const platform::Bundle& bundle);

// The lower-case identifier kept in the file `name` in `folder` (an upper-case or padded file is read
// as is). A missing, unreadable, irregular or malformed file is replaced by a new identifier (mode
// 0600, one line feed), which every later call returns; an identifier already there is never rewritten.
Result<std::string, SystemError> persistentIdentifier(const platform::Directory& folder, const std::string& name);
// The installation identifier, kept that way in "installation-id".
Result<std::string, SystemError> installationIdentifier(const platform::Directory& stateDirectory);

}  // namespace vorlune::desktop
