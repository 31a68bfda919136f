#pragma once
// Paths compared as the kernel walks them: component by component, repeated slashes ignored.
#include <optional>
#include <string_view>
#include <vector>

namespace vorlune::keeper {

inline constexpr std::size_t kMaxPathBytes = 4096;

// The named components of an absolute path made only of the root and plain names (no "." or
// ".."); nothing for a relative path or a dot component.
std::optional<std::vector<std::string_view>> plain_components(std::string_view path);

bool same_path(std::string_view a, std::string_view b);

}  // namespace vorlune::keeper
