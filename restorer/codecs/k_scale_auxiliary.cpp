/*
 * Decodes the non-quant bytes of GGML block records with one of five codecs: raw, zstd,
 * byte-shuffled zstd, or the two K-scale anchor codecs. The anchor path splits its part into base,
 * position and residual sections using byte counts from the details. It decodes the base by
 * calling decode_k_scale_auxiliary again with no details, entropy-decodes the positions and
 * residuals, and hands all three to rebuild_k_scales. The per-dtype rebuilder puts a fixed value
 * at each anchor, fills the other slots from one residual cursor shared in block order, appends
 * the base bytes and checks the total against the expected length.
 */
#include "restorer/codecs/k_scale_auxiliary.h"

#include <array>
#include <string>

#include "restorer/codecs/byte_transforms.h"
#include "restorer/codecs/entropy_stream.h"
#include "restorer/codecs/zstd_exact.h"
#include "restorer/errors.h"

namespace vorlune::restorer {
namespace {

// Caps the blocks, anchor positions and residual symbols read from the details at 2^24 each.
constexpr std::uint64_t kMaxCount = 16'777'216;

// Both variants take the anchor path; the codec name itself is passed on unchanged to
// entropy_decode.
bool is_k_scale_codec(std::string_view codec) {
  return codec == "k-scale-anchor-ans-v1" || codec == "k-scale-anchor-range-v1";
}

// Q4_K/Q5_K: eight 6-bit scales and eight 6-bit mins packed into GGML's 12 bytes.
std::array<std::uint8_t, 12> pack_k_scales(const std::array<std::uint8_t, 8>& sc,
                                           const std::array<std::uint8_t, 8>& mn) {
  std::array<std::uint8_t, 12> packed{};
  for (int j = 0; j < 4; ++j) {
    // Bytes 0-3 hold scales 0-3 in their low six bits and the top two bits of scales 4-7 in bits
    // 6-7; bytes 4-7 do the same for the mins; bytes 8-11 hold the low nibble of scale j+4 and,
    // above it, that of min j+4. Example: sc[0]=5 and sc[4]=63 give packed[0] = 5 | 3<<6 = 0xC5
    // and a low nibble of 15 in packed[8].
    packed[j] = static_cast<std::uint8_t>(sc[j] | (sc[j + 4] >> 4) << 6);
    packed[4 + j] = static_cast<std::uint8_t>(mn[j] | (mn[j + 4] >> 4) << 6);
    packed[8 + j] = static_cast<std::uint8_t>((sc[j + 4] & 15) | (mn[j + 4] & 15) << 4);
  }
  return packed;
}

// Each block's two anchor bytes (scales, then mins), 14 residual values and 4 base bytes become
// the 4 base bytes followed by 12 packed scale bytes, so a valid record has expected_length equal
// to 16 × blocks.
Result<Bytes> rebuild_q4_q5_k_scales(ByteView base, ByteView positions, ByteView residual, std::uint64_t blocks,
                                     std::uint64_t expected_length) {
  if (base.size() != 4 * blocks || positions.size() != 2 * blocks || residual.size() != 14 * blocks) {
    return error_from_message("Q4/Q5_K scale streams have inconsistent dimensions");
  }
  Bytes out;
  out.reserve(expected_length);
  std::uint64_t cursor = 0;
  // One set of eight 6-bit values: 63 at the anchor, the residual elsewhere.
  auto fill_set = [&](std::uint8_t anchor, std::array<std::uint8_t, 8>& set) -> Status {
    // Checked before any residual is read: an anchor past slot 7 would leave no slot at 63 and
    // consume eight residuals instead of seven.
    if (anchor > 7) return error_from_message("Q4/Q5_K scale anchor exceeds its stream");
    for (std::uint8_t j = 0; j < 8; ++j) {
      if (j == anchor) {
        set[j] = 63;
        continue;
      }
      // Each valid set takes exactly seven residuals and the size check gave 14 per block, so this
      // only fires on an internal fault and throws DecoderFault.
      decoder_invariant(cursor < residual.size(), "K-scale residual cursor ran past its stream");
      const std::uint8_t value = residual[cursor++];
      // Values above 63 would spill into the neighbouring bit fields when packed.
      if (value > 63) return error_from_message("Q4/Q5_K scale residual exceeds six bits");
      set[j] = value;
    }
    return {};
  };
  for (std::uint64_t b = 0; b < blocks; ++b) {
    std::array<std::uint8_t, 8> sc{};
    std::array<std::uint8_t, 8> mn{};
    VORLUNE_TRY(fill_set(positions[2 * b], sc));
    VORLUNE_TRY(fill_set(positions[2 * b + 1], mn));
    // The base bytes come first in each 16-byte output block.
    out.insert(out.end(), base.begin() + 4 * b, base.begin() + 4 * b + 4);
    const auto packed = pack_k_scales(sc, mn);
    out.insert(out.end(), packed.begin(), packed.end());
  }
  // Once the dimensions match, the output is always 16 × blocks bytes; this compares that size
  // with the record's expected length.
  if (out.size() != expected_length) return error_from_message("Q4/Q5_K scale streams were not consumed exactly");
  return out;
}

// Each block's one anchor, 15 residual bytes and 2 base bytes become 16 scale bytes followed by
// the 2 base bytes, 18 per block. Residuals are copied without a range check, since every byte is
// a valid int8.
Result<Bytes> rebuild_q6_k_scales(ByteView base, ByteView positions, ByteView residual, std::uint64_t blocks,
                                  std::uint64_t expected_length) {
  if (positions.size() != blocks || base.size() != 2 * blocks || residual.size() != 15 * blocks) {
    return error_from_message("Q6_K scale streams have inconsistent dimensions");
  }
  Bytes out;
  out.reserve(expected_length);
  std::uint64_t cursor = 0;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint8_t anchor = positions[b];
    if (anchor > 15) return error_from_message("Q6_K scale anchor exceeds its stream");
    for (std::uint8_t j = 0; j < 16; ++j) {
      if (j == anchor) {
        out.push_back(0x80);  // int8 -128
        continue;
      }
      decoder_invariant(cursor < residual.size(), "K-scale residual cursor ran past its stream");
      out.push_back(residual[cursor++]);
    }
    // The base bytes come after the scales here, the reverse of the Q4/Q5_K layout.
    out.insert(out.end(), base.begin() + 2 * b, base.begin() + 2 * b + 2);
  }
  if (out.size() != expected_length) return error_from_message("Q6_K scale streams were not consumed exactly");
  return out;
}

Result<Bytes> decode_k_scale_anchor(ByteView part, std::string_view codec, std::uint64_t expected_length,
                                    const AuxiliaryDetails* details, std::string_view dtype, std::uint64_t blocks) {
  if (details == nullptr) return error_from_message("missing K-scale details");
  VORLUNE_ASSIGN_OR_RETURN(const std::string aux_dtype, required_detail_string(details->dtype, "dtype"));
  // The details must name the record's own dtype and block count, so the streams cannot be rebuilt
  // under another block layout.
  if (aux_dtype != dtype) return error_from_message("K-scale auxiliary identity is inconsistent");
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t aux_blocks, required_detail(details->blocks, "blocks", kMaxCount));
  if (aux_blocks != blocks) return error_from_message("K-scale auxiliary identity is inconsistent");

  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t base_bytes,
                           required_detail(details->base_bytes, "base_bytes", part.size()));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t position_bytes,
                           required_detail(details->position_bytes, "position_bytes", part.size()));
  // Each length was capped at part.size() first, so this sum cannot wrap; the residual takes
  // whatever remains.
  if (base_bytes + position_bytes > part.size()) return k_scale_payload_extents_invalid();
  const ByteView base_part = part.first(base_bytes);
  const ByteView position_part = part.subspan(base_bytes, position_bytes);
  const ByteView residual_part = part.subspan(base_bytes + position_bytes);

  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t base_raw_bytes,
                           required_detail(details->base_raw_bytes, "base_raw_bytes", expected_length));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t base_width,
                           required_detail(details->base_width, "base_width", kMaxAuxiliaryBaseWidth));
  VORLUNE_ASSIGN_OR_RETURN(const std::string base_codec, required_detail_string(details->base_codec, "base_codec"));
  // The base stream has no details of its own, so a K-scale codec there fails as missing details.
  VORLUNE_ASSIGN_OR_RETURN(const Bytes base, decode_k_scale_auxiliary(base_part, base_codec, base_raw_bytes, base_width,
                                                                      nullptr, dtype, blocks));

  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t position_alphabet,
                           required_detail(details->position_alphabet, "position_alphabet", 256));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t position_count,
                           required_detail(details->positions, "positions", kMaxCount));
  // position_count is not compared with blocks here; the rebuilder's dimension check rejects a
  // mismatch.
  VORLUNE_ASSIGN_OR_RETURN(const Bytes positions,
                           entropy_decode(codec, position_part, details->position_codebook, "position_codebook",
                                          position_alphabet, position_count));

  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t residual_alphabet,
                           required_detail(details->residual_alphabet, "residual_alphabet", 256));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t residual_count,
                           required_detail(details->residual_symbols, "residual_symbols", kMaxCount));
  VORLUNE_ASSIGN_OR_RETURN(const Bytes residual,
                           entropy_decode(codec, residual_part, details->residual_codebook, "residual_codebook",
                                          residual_alphabet, residual_count));
  return rebuild_k_scales(base, positions, residual, blocks, dtype, expected_length);
}

}  // namespace

Result<Bytes> rebuild_k_scales(ByteView base, ByteView positions, ByteView residual, std::uint64_t blocks,
                               std::string_view dtype, std::uint64_t expected_length) {
  // Exact, case-sensitive matches; Q4_K and Q5_K share one scale layout.
  if (dtype == "Q4_K" || dtype == "Q5_K")
    return rebuild_q4_q5_k_scales(base, positions, residual, blocks, expected_length);
  if (dtype == "Q6_K") return rebuild_q6_k_scales(base, positions, residual, blocks, expected_length);
  return error_from_message("unsupported K-scale anchor dtype");
}

Result<Bytes> decode_k_scale_auxiliary(ByteView part, std::string_view codec, std::uint64_t expected_length,
                                       std::uint64_t width, const AuxiliaryDetails* details, std::string_view dtype,
                                       std::uint64_t blocks) {
  if (codec == "raw") {
    // Raw data is accepted only at exactly the expected length.
    if (part.size() != expected_length) return error_from_message("raw auxiliary stream has the wrong size");
    return Bytes(part.begin(), part.end());
  }
  if (codec == "zstd") return zstd_decode_exact(part, expected_length);
  if (codec == "byte-shuffle-zstd") {
    VORLUNE_ASSIGN_OR_RETURN(const Bytes shuffled, zstd_decode_exact(part, expected_length));
    // `width` is passed to unshuffle_bytes unchecked here; only the anchor path caps it at
    // kMaxAuxiliaryBaseWidth.
    return unshuffle_bytes(shuffled, width);
  }
  if (is_k_scale_codec(codec)) return decode_k_scale_anchor(part, codec, expected_length, details, dtype, blocks);
  return error_from_message("unsupported auxiliary codec " + std::string(codec));
}

}  // namespace vorlune::restorer
