#pragma once
// Float-field codecs: F16, BF16 and F32 values split into an entropy-coded exponent stream and
// a residual of sign and mantissa bits (raw, zstd, or for BF16 zstd grouped by exponent).
#include <cstdint>
#include <optional>
#include <string_view>

#include "restorer/archive_index.h"
#include "restorer/result.h"

namespace vorlune::restorer {

inline constexpr std::uint64_t kMaxFloatElements = 16'777'216;

struct FloatFieldType {
  std::string_view dtype;
  std::uint64_t width;          // bytes per value
  std::uint64_t alphabet;       // exponent symbols
  std::uint64_t residual_bits;  // sign and mantissa bits per value
  std::uint64_t residual_raw_bytes(std::uint64_t n) const { return (residual_bits * n + 7) / 8; }
};

// The type a record's dtype names (exact, case-sensitive), if any.
std::optional<FloatFieldType> find_float_field_type(std::string_view dtype);

// "float-field-ans-v1" and "float-field-range-v1".
Result<Bytes> decode_float_field(ByteView payload, const Record& record);

// Values from their exponent fields and their residual bytes (laid out for `type`).
// The caller guarantees residual.size() == type.residual_raw_bytes(exponents.size()).
Bytes rebuild_float_field(ByteView exponents, ByteView residual, const FloatFieldType& type);

// BF16 residual bytes stored grouped by exponent value -> the bytes in value order.
// The caller guarantees grouped.size() == exponents.size().
Bytes decode_conditional_bytes(ByteView grouped, ByteView exponents);

}  // namespace vorlune::restorer
