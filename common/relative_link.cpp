/*
 * Judges from its text alone whether a link's target stays inside its tree. Both paths are split
 * into names, dropping empty and "." parts. The target may then climb with ".." only before its
 * first name, and at most as many times as there are folders above the link.
 */
#include "common/relative_link.h"

#include <algorithm>
#include <vector>

namespace vorlune {
namespace {

// The parts of `path` between '/', without the empty and "." ones.
std::vector<std::string_view> names(std::string_view path) {
  // Leading, trailing or doubled '/' give empty parts, which are dropped. The loop runs until
  // `start` passes the end, so the last part is taken even when no '/' follows it.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool is_contained_link_target(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const std::vector<std::string_view> place = names(link_path);
  if (place.empty() || std::find(place.begin(), place.end(), "..") != place.end()) return false;
  // With `link_path` "a/b/l" there are three names, so two folders can be climbed: "../../x"
  // passes and "../../../x" is refused.
  std::size_t climbable = place.size() - 1;  // the folders above the link's own folder
  bool named = false;
  for (const std::string_view part : names(target)) {
    if (part != "..") {
      named = true;
    } else if (named || climbable-- == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace vorlune
