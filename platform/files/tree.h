#pragma once
// Whole folder trees: copied, removed, swapped and moved, never following a symbolic link.
#include <string>

#include "platform/files/descriptor_io.h"

namespace vorlune::platform {

// Copies the tree at `from` to `to`, which must not exist: folders and files keep their permission
// bits, links are copied as links. Each folder is filled while writable to its owner and takes its
// mode afterwards, so read-only folders copy too. On failure the part copied so far stays for the
// caller to remove.
SystemStatus copyTree(const std::string& from, const std::string& to);
// Removes `path` and everything below it; a missing `path` is not an error. Folders of the user's
// own are made writable to them before their entries go; links are removed, never followed, and
// nothing another user owns is changed (its removal fails where the system says so).
SystemStatus removeTree(const std::string& path);
// Swaps the two names in one step (renameat2 RENAME_EXCHANGE): each keeps the other's tree.
SystemStatus exchangePaths(const std::string& a, const std::string& b);
// Renames `from` to `to`, failing with EEXIST when anything is at `to` (RENAME_NOREPLACE).
SystemStatus moveWithoutReplacing(const std::string& from, const std::string& to);

}  // namespace vorlune::platform
