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

void put_le(Bytes& out, std::uint64_t at, std::uint32_t bits, std::uint64_t width) {
  for (std::uint64_t k = 0; k < width; ++k) out[at + k] = static_cast<std::uint8_t>(bits >> (8 * k));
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
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t exponent = exponents[i];
    std::uint32_t bits = 0;
    if (type.width == 2 && type.residual_bits == 11) {
      const std::uint32_t code = f16_code(residual, i);
      bits = (code >> 10) << 15 | exponent << 10 | (code & 0x3FF);
    } else if (type.width == 2) {
      const std::uint32_t code = residual[i];
      bits = (code >> 7) << 15 | exponent << 7 | (code & 0x7F);
    } else {
      const std::uint32_t code = residual[3 * i] | residual[3 * i + 1] << 8 | residual[3 * i + 2] << 16;
      bits = (code >> 23) << 31 | exponent << 23 | (code & 0x7FFFFF);
    }
    put_le(out, i * type.width, bits, type.width);
  }
  return out;
}

Bytes decode_conditional_bytes(ByteView grouped, ByteView exponents) {
  decoder_invariant(grouped.size() == exponents.size(), "grouped residual and exponents differ in length");
  std::array<std::uint64_t, 256> start{};
  for (const std::uint8_t e : exponents) ++start[e];
  std::uint64_t sum = 0;
  for (std::uint64_t& slot : start) {
    const std::uint64_t count = slot;
    slot = sum;
    sum += count;
  }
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

  VORLUNE_ASSIGN_OR_RETURN(const Bytes exponents, entropy_decode(record.codec, payload.first(exponent_bytes),
                                                                 details.codebook, "codebook", alphabet, n));
  // The residual codec is looked at only once the exponent stream has decoded.
  VORLUNE_ASSIGN_OR_RETURN(const std::string residual_codec,
                           required_detail_string(details.residual_codec, "residual_codec"));
  const ByteView residual_part = payload.subspan(exponent_bytes);

  Bytes residual;
  if (residual_codec == "grouped-zstd") {
    if (type->dtype != "BF16") return error_from_message("grouped float-field residual is only valid for BF16");
    VORLUNE_ASSIGN_OR_RETURN(const Bytes grouped, zstd_decode_exact(residual_part, n));
    residual = decode_conditional_bytes(grouped, exponents);
  } else if (residual_codec == "zstd") {
    VORLUNE_ASSIGN_OR_RETURN(residual, zstd_decode_exact(residual_part, residual_raw_bytes));
  } else if (residual_codec == "raw") {
    if (residual_part.size() != residual_raw_bytes) {
      return error_from_message("raw float-field residual has the wrong size");
    }
    residual.assign(residual_part.begin(), residual_part.end());
  } else {
    return error_from_message("float-field record uses an unknown residual codec");
  }
  return rebuild_float_field(exponents, residual, *type);
}

}  // namespace vorlune::restorer
