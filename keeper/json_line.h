#pragma once
// Compact JSON written in the caller's key order into one bounded buffer, so that a line is
// either formatted whole or not at all, and leaves the process in a single write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlune::keeper {

// Budget of one line, the final line feed included.
inline constexpr std::size_t kLineBound = 16384;
inline constexpr std::string_view kBoundError = "native_policy_observation_bound";

class JsonLine {
 public:
  explicit JsonLine(std::size_t bound = kLineBound) : bound_(bound) {}

  JsonLine& open_object();
  JsonLine& close_object();
  JsonLine& open_array();
  JsonLine& close_array();
  JsonLine& key(std::string_view name);
  JsonLine& text(std::string_view value);
  JsonLine& number(std::uint64_t value);
  JsonLine& signed_number(std::int64_t value);
  JsonLine& boolean(bool value);
  JsonLine& null();
  JsonLine& optional_text(const std::optional<std::string>& value);

  // The line with its line feed, or nothing when it would pass the bound.
  std::optional<std::string> finish();

 private:
  void separate();
  void append(std::string_view piece);

  std::size_t bound_;
  std::string out_;
  bool overflow_ = false;
  bool need_comma_ = false;
};

// Writes the whole line in one call (retrying interrupted and short writes); true when every
// byte went out. An unwritable line changes nothing for the caller.
bool write_line(int fd, std::string_view line);

}  // namespace vorlune::keeper
