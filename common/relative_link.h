#pragma once
// Whether a symbolic link found in a tree keeps to that tree, judged from its text alone.
#include <string_view>

namespace vorlune {

// True when a link at `link_path` (relative to the tree's root, names separated by '/') with
// target `target` resolves inside the tree. The target must be relative and may use ".." only as
// its leading parts, no more of them than there are folders above the link; "." and empty parts
// are ignored. ".." after a name is refused because that name may itself be a link (x -> "." makes
// "x/x/../.." climb two folders while the text cancels), and with ".." only in front every link
// stays inside however the tree's other links point. A `link_path` holding ".." is refused.
bool is_contained_link_target(std::string_view link_path, std::string_view target);

}  // namespace vorlune
