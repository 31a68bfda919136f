#pragma once
// The restorer's shared ways of forming failure messages. Codecs use these so that the same
// fault always reads the same way.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "restorer/result.h"

namespace vorlune::restorer {

// The text itself, copied into an owned message.
Error error_from_message(std::string_view text);

// "I/O error: <strerror> (os error N)".
Error io_error(int os_error);
// A read that ended before the requested length.
Error io_error_short_read();  // "I/O error: failed to fill whole buffer"
// A write call that wrote nothing.
Error io_error_short_write();  // "I/O error: failed to write whole buffer"

// "JSON error: " followed by the strict reader's message (which carries its position).
Error json_error(std::string_view reader_message);

// "<label> exceeds the safety limit".
Error exceeds_safety_limit(std::string_view label);

// a + b, or "<label> overflows" when the sum does not fit in 64 bits.
Result<std::uint64_t> checked_extent_add(std::uint64_t a, std::uint64_t b, std::string_view label);

// A Details or AuxiliaryDetails integer: absent -> "missing integer <name>";
// above `maximum` (the maximum itself allowed) -> "<name> exceeds the safety limit".
Result<std::uint64_t> required_detail(const std::optional<std::uint64_t>& value, std::string_view name,
                                      std::uint64_t maximum);

// A Details or AuxiliaryDetails string: absent -> "missing string <name>".
Result<std::string> required_detail_string(const std::optional<std::string>& value, std::string_view name);

// Fixed messages raised by several places; one constructor each keeps the texts identical.
Error nibble_dimensions_inconsistent();         // "nibble record dimensions are inconsistent"
Error q5_anchor_extent_exceeds_payload();       // "Q5 anchor extent exceeds payload"
Error q8_anchor_extent_exceeds_payload();       // "Q8 anchor extent exceeds payload"
Error truncated_k_group_residual();             // "truncated K-group residual"
Error k_group_anchor_extent_exceeds_payload();  // "K-group anchor extent exceeds payload"
Error k_scale_payload_extents_invalid();        // "K-scale payload extents are invalid"
Error reference_source_offset_malformed();      // "reference source offset is malformed"

// An internal fault of a decoder: a broken invariant that an ordinary error result should
// have caught earlier. It is never used for bad input; the audit reports it as a panic.
class DecoderFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Throws DecoderFault when `condition` is false. Use instead of assert() in decoders, so that a
// bug ends in a reported fault rather than undefined behaviour.
inline void decoder_invariant(bool condition, const char* what) {
  if (!condition) throw DecoderFault(what);
}

}  // namespace vorlune::restorer
