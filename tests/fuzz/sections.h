#pragma once
// Inputs made of several byte strings (documents and the objects after them): one leading byte of
// choices, then the sections joined by a separator, so that a mutation changes one section and
// the target frames the sections again with matching lengths.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune::fuzzing {

inline constexpr std::string_view kSectionSeparator = "\n--part--\n";

inline std::string join_sections(std::uint8_t choices, const std::vector<std::string>& sections) {
  std::string joined(1, static_cast<char>(choices));
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i != 0) joined += kSectionSeparator;
    joined += sections[i];
  }
  return joined;
}

// The `count` sections after the choice byte; missing ones are empty, the last takes the rest.
inline std::vector<std::string> split_sections(std::string_view bytes, std::size_t count) {
  std::vector<std::string> sections(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = i + 1 == count ? std::string_view::npos : bytes.find(kSectionSeparator);
    sections[i] = std::string(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + kSectionSeparator.size());
  }
  return sections;
}

}  // namespace vorlune::fuzzing
