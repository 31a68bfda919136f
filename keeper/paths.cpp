/*
 * Splits paths into components so that repeated or trailing slashes do not affect comparison.
 */
#include "keeper/paths.h"

namespace vorlune::keeper {

namespace {

// Skips each run of slashes and keeps the non-empty pieces between them, so "//a///b/" gives {a,
// b} and "/" gives an empty list.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.push_back(path.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto parts = components(path);
  for (const auto part : parts) {
    if (part == "." || part == "..") return std::nullopt;
  }
  return parts;
}

bool same_path(std::string_view a, std::string_view b) {
  // An absolute path never matches a relative one; "/a//b" and "/a/b/" match.
  if (a.empty() || b.empty() || (a.front() == '/') != (b.front() == '/')) return false;
  return components(a) == components(b);
}

}  // namespace vorlune::keeper
