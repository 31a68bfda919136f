#include "restorer/codecs/float_field.h"

#include <array>
#include <string>

#include "restorer/codecs/entropy_stream.h"
#include "restorer/codecs/zstd_exact.h"
#include "restorer/errors.h"

namespace vorlune::restorer {
namespace {

constexpr std::array<FloatFieldType, 3> kFloatFieldTypes{{
    {"F16", 2, 32, 11},
    {"BF16", 2, 256, 8},
    {"F32", 4, 256, 24},
}};

void put_le(std::uint8_t* at, std::uint32_t bits, std::uint64_t width) {
  for (std::uint64_t k = 0; k < width; ++k) at[k] = static_cast<std::uint8_t>(bits >> (8 * k));
}

// The 11-bit code of value i, packed least significant bit first.
std::uint32_t f16_code(ByteView residual, std::uint64_t i) {
  const std::uint64_t first_bit = 11 * i;
  const std::uint64_t first_byte = first_bit / 8;
  std::uint32_t window = 0;
  for (std::uint64_t k = 0; k < 3 && first_byte + k < residual.size(); ++k) {
    window |= static_cast<std::uint32_t>(residual[first_byte + k]) << (8 * k);
  }
  return (window >> (first_bit % 8)) & 0x7FF;
}

// The residual code of value i from residual bytes laid out for `type`.
std::uint32_t residual_code(ByteView residual, std::uint64_t i, const FloatFieldType& type) {
  if (type.residual_bits == 11) return f16_code(residual, i);
  if (type.residual_bits == 8) return residual[i];
  return residual[3 * i] | residual[3 * i + 1] << 8 | residual[3 * i + 2] << 16;
}

std::uint32_t value_bits(std::uint32_t exponent, std::uint32_t code, const FloatFieldType& type) {
  if (type.residual_bits == 11) return (code >> 10) << 15 | exponent << 10 | (code & 0x3FF);
  if (type.residual_bits == 8) return (code >> 7) << 15 | exponent << 7 | (code & 0x7F);
  return (code >> 23) << 31 | exponent << 23 | (code & 0x7FFFFF);
}

// Writes the n values into `out` (n x width bytes). The exponents may lie in the last n bytes of
// `out` itself: value i is written over bytes below n x width - n + i + 1 only after exponent i
// has been read, so no exponent is overwritten before its turn. code_of(i, exponent) gives the
// residual code of value i, called in value order.
template <typename CodeOf>
void rebuild_values(std::span<std::uint8_t> out, const std::uint8_t* exponents, std::uint64_t n,
                    const FloatFieldType& type, CodeOf code_of) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t exponent = exponents[i];
    put_le(out.data() + i * type.width, value_bits(exponent, code_of(i, exponent), type), type.width);
  }
}

// Where each exponent value's residual bytes start in the grouped stream.
std::array<std::uint64_t, 256> group_starts(ByteView exponents) {
  std::array<std::uint64_t, 256> start{};
  for (const std::uint8_t e : exponents) ++start[e];
  std::uint64_t sum = 0;
  for (std::uint64_t& slot : start) {
    const std::uint64_t count = slot;
    slot = sum;
    sum += count;
  }
  return start;
}

}  // namespace

std::optional<FloatFieldType> find_float_field_type(std::string_view dtype) {
  for (const FloatFieldType& type : kFloatFieldTypes) {
    if (type.dtype == dtype) return type;
  }
  return std::nullopt;
}

Bytes rebuild_float_field(ByteView exponents, ByteView residual, const FloatFieldType& type) {
  const std::uint64_t n = exponents.size();
  decoder_invariant(residual.size() == type.residual_raw_bytes(n), "float-field residual has the wrong length");
  Bytes out(n * type.width);
  rebuild_values(out, exponents.data(), n, type,
                 [&](std::uint64_t i, std::uint32_t) { return residual_code(residual, i, type); });
  return out;
}

Bytes decode_conditional_bytes(ByteView grouped, ByteView exponents) {
  decoder_invariant(grouped.size() == exponents.size(), "grouped residual and exponents differ in length");
  std::array<std::uint64_t, 256> start = group_starts(exponents);
  Bytes residual(exponents.size());
  for (std::uint64_t i = 0; i < exponents.size(); ++i) residual[i] = grouped[start[exponents[i]]++];
  return residual;
}

Result<Bytes> decode_float_field(ByteView payload, const Record& record) {
  const Details& details = record.details;
  const std::uint64_t payload_length = payload.size();

  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t n, required_detail(details.elements, "elements", kMaxFloatElements));
  if (n == 0) return error_from_message("float-field record has no elements");
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t exponent_bytes,
                           required_detail(details.exponent_bytes, "exponent_bytes", payload_length));
  if (exponent_bytes == 0) return error_from_message("float-field exponent extent is invalid");
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t alphabet, required_detail(details.alphabet, "alphabet", 256));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t residual_bits,
                           required_detail(details.residual_bits, "residual_bits", 24));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t residual_raw_bytes,
                           required_detail(details.residual_raw_bytes, "residual_raw_bytes", kMaxRecordBytes));

  const std::optional<FloatFieldType> type = find_float_field_type(record.dtype);
  if (!type) return error_from_message("float-field record uses an unsupported dtype");
  if (residual_raw_bytes != type->residual_raw_bytes(n) || alphabet != type->alphabet ||
      residual_bits != type->residual_bits || record.size != n * type->width) {
    return error_from_message("float-field record dimensions are inconsistent");
  }

  // The exponents are decoded into the last n bytes of the output and the values rebuilt over
  // them, so a record needs no memory beyond its output and its residual.
  Bytes out(n * type->width);
  const std::span<std::uint8_t> exponent_bytes_in_out = std::span<std::uint8_t>(out).last(n);
  VORLUNE_TRY(entropy_decode_into(record.codec, payload.first(exponent_bytes), details.codebook, "codebook", alphabet,
                                  SymbolLayout::bytes, exponent_bytes_in_out));
  const std::uint8_t* exponents = exponent_bytes_in_out.data();
  // The residual codec is looked at only once the exponent stream has decoded.
  VORLUNE_ASSIGN_OR_RETURN(const std::string residual_codec,
                           required_detail_string(details.residual_codec, "residual_codec"));
  const ByteView residual_part = payload.subspan(exponent_bytes);

  if (residual_codec == "grouped-zstd") {
    if (type->dtype != "BF16") return error_from_message("grouped float-field residual is only valid for BF16");
    VORLUNE_ASSIGN_OR_RETURN(const Bytes grouped, zstd_decode_exact(residual_part, n));
    // Regrouped on the fly: residual byte i is the next byte of its exponent's group.
    std::array<std::uint64_t, 256> start = group_starts(ByteView(exponents, n));
    rebuild_values(out, exponents, n, *type,
                   [&](std::uint64_t, std::uint32_t exponent) { return std::uint32_t{grouped[start[exponent]++]}; });
    return out;
  }
  Bytes decompressed;
  ByteView residual;
  if (residual_codec == "zstd") {
    VORLUNE_ASSIGN_OR_RETURN(decompressed, zstd_decode_exact(residual_part, residual_raw_bytes));
    residual = decompressed;
  } else if (residual_codec == "raw") {
    if (residual_part.size() != residual_raw_bytes) {
      return error_from_message("raw float-field residual has the wrong size");
    }
    residual = residual_part;
  } else {
    return error_from_message("float-field record uses an unknown residual codec");
  }
  rebuild_values(out, exponents, n, *type,
                 [&](std::uint64_t i, std::uint32_t) { return residual_code(residual, i, *type); });
  return out;
}

}  // namespace vorlune::restorer
