/*
 * Forms the restorer's error messages: fixed texts, OS errors described through strerror_r, and
 * checks on detail values and extent sums.
 */
#include "restorer/errors.h"

#include <cstring>

namespace vorlune::restorer {

Error error_from_message(std::string_view text) { return Error(std::string(text)); }

Error io_error(int os_error) {
  // strerror_r: the GNU form may return a static string instead of filling the buffer.
  char buffer[256] = {};
  // `description` may point into `buffer` or to a static string, and it is copied into the message
  // while `buffer` is still in scope.
  const char* description = strerror_r(os_error, buffer, sizeof buffer);
  return Error("I/O error: " + std::string(description) + " (os error " + std::to_string(os_error) + ")");
}

Error io_error_short_read() { return Error("I/O error: failed to fill whole buffer"); }

Error io_error_short_write() { return Error("I/O error: failed to write whole buffer"); }

Error json_error(std::string_view reader_message) { return Error("JSON error: " + std::string(reader_message)); }

Error exceeds_safety_limit(std::string_view label) { return Error(std::string(label) + " exceeds the safety limit"); }

Result<std::uint64_t> checked_extent_add(std::uint64_t a, std::uint64_t b, std::string_view label) {
  std::uint64_t sum = 0;
  // The builtin returns true when the sum wraps, so a value such as UINT64_MAX + 1 gives "<label>
  // overflows" and never a wrapped extent.
  if (__builtin_add_overflow(a, b, &sum)) return Error(std::string(label) + " overflows");
  return sum;
}

Result<std::uint64_t> required_detail(const std::optional<std::uint64_t>& value, std::string_view name,
                                      std::uint64_t maximum) {
  if (!value) return Error("missing integer " + std::string(name));
  // The comparison is strict, so with a maximum of 256 the value 256 is returned and 257 fails.
  if (*value > maximum) return exceeds_safety_limit(name);
  return *value;
}

Result<std::string> required_detail_string(const std::optional<std::string>& value, std::string_view name) {
  if (!value) return Error("missing string " + std::string(name));
  // Returns a copy of the string, so the result does not depend on the details object staying
  // alive.
  return *value;
}

Error nibble_dimensions_inconsistent() { return Error("nibble record dimensions are inconsistent"); }
Error q5_anchor_extent_exceeds_payload() { return Error("Q5 anchor extent exceeds payload"); }
Error q8_anchor_extent_exceeds_payload() { return Error("Q8 anchor extent exceeds payload"); }
Error truncated_k_group_residual() { return Error("truncated K-group residual"); }
Error k_group_anchor_extent_exceeds_payload() { return Error("K-group anchor extent exceeds payload"); }
Error k_scale_payload_extents_invalid() { return Error("K-scale payload extents are invalid"); }
Error reference_source_offset_malformed() { return Error("reference source offset is malformed"); }

}  // namespace vorlune::restorer
