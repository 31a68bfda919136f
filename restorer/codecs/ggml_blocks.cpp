/*
 * Rebuilds native GGML quantized blocks (Q8_0, Q5_0, Q5_1, Q4_K, Q5_K, Q6_K) from an auxiliary
 * part, decoded by decode_k_scale_auxiliary, and a stream of one-byte quant symbols per element.
 * decode_ggml_quant entropy-decodes every symbol directly. The three anchor decoders instead
 * decode per-block or per-group anchor positions (and, for Q8_0, signs), then merge them with a
 * residual stream through ResidualCursor, putting fixed values at the anchor positions. Every path
 * ends in join_ggml_blocks, which checks both stream sizes against the block count, copies each
 * block's auxiliary bytes to its head or tail and packs the symbols into the dtype's bit layout.
 * The anchor decoders tie blocks to record.size through read_blocks_for_size before decoding any
 * stream sized from it.
 */
#include "restorer/codecs/ggml_blocks.h"

#include <algorithm>
#include <array>
#include <string>

#include "restorer/codecs/entropy_stream.h"
#include "restorer/codecs/k_scale_auxiliary.h"
#include "restorer/errors.h"

namespace vorlune::restorer {
namespace {

// Upper bound for symbol counts and raw auxiliary byte counts read from Details.
constexpr std::uint64_t kMaxCount = 16'777'216;
constexpr std::uint64_t kMaxAuxiliaryWidth = 256;
// A K block's 256 elements form 8 groups of 32, and decode_k_group_anchors places anchors per
// group.
constexpr std::uint64_t kGroupElements = 32;
constexpr std::uint64_t kGroupsPerKBlock = 8;

// Each row gives the elements per block, the block's byte size, how many of those bytes are
// auxiliary, and whether the auxiliary bytes sit at the tail; the quant bytes are the difference,
// e.g. Q5_K has 176 - 16 = 160 and Q6_K has 210 - 18 = 192.
constexpr std::array<GgmlBlockType, 6> kGgmlBlockTypes{{
    {"Q8_0", 32, 34, 2, false},
    {"Q5_0", 32, 22, 2, false},
    {"Q5_1", 32, 24, 4, false},
    {"Q4_K", 256, 144, 16, false},
    {"Q5_K", 256, 176, 16, false},
    {"Q6_K", 256, 210, 18, true},
}};

// Writes the quants of one block in its GGML layout; `q` holds the block's symbols.
void pack_q5_quants(const std::uint8_t* q, std::uint8_t* out) {
  // The first 4 bytes hold bit 4 of each of the 32 symbols, element 8j+t in bit t of byte j; e.g.
  // element 17 lands in byte 2, bit 1.
  for (int j = 0; j < 4; ++j) {
    std::uint8_t qh = 0;
    for (int t = 0; t < 8; ++t) qh = static_cast<std::uint8_t>(qh | ((q[8 * j + t] >> 4) & 1) << t);
    out[j] = qh;
  }
  // Then come 16 bytes of nibbles, element j low and element j+16 high in byte 4+j, giving 20
  // quant bytes, which matches 22 - 2 for Q5_0 and 24 - 4 for Q5_1.
  for (int j = 0; j < 16; ++j) out[4 + j] = static_cast<std::uint8_t>((q[j] & 15) | (q[j + 16] & 15) << 4);
}

// Packs the low nibbles of 256 symbols into 128 bytes: in each 64-element chunk c, byte 32c+l
// pairs element 64c+l (low) with element 64c+32+l (high).
void pack_k4_nibbles(const std::uint8_t* q, std::uint8_t* qs) {
  for (int c = 0; c < 4; ++c) {
    for (int l = 0; l < 32; ++l) {
      qs[32 * c + l] = static_cast<std::uint8_t>((q[64 * c + l] & 15) | (q[64 * c + 32 + l] & 15) << 4);
    }
  }
}

// Fills 32 bytes with bit 4 of all 256 symbols: byte l collects element 32g+l in bit g, so element
// 70 (g=2, l=6) becomes bit 2 of byte 6.
void pack_q5_k_high_bits(const std::uint8_t* q, std::uint8_t* qh) {
  for (int l = 0; l < 32; ++l) {
    std::uint8_t bits = 0;
    for (int g = 0; g < 8; ++g) bits = static_cast<std::uint8_t>(bits | ((q[32 * g + l] >> 4) & 1) << g);
    qh[l] = bits;
  }
}

// Fills 192 bytes: 128 bytes of low nibbles, then 64 bytes holding bits 4 and 5 of every symbol.
void pack_q6_k_quants(const std::uint8_t* q, std::uint8_t* out) {
  std::uint8_t* ql = out;
  std::uint8_t* qh = out + 128;
  for (int l = 0; l < 64; ++l) {
    // The first 64 ql bytes pair elements l and l+64; the next 64 pair elements 128+l and 192+l.
    ql[l] = static_cast<std::uint8_t>((q[l] & 15) | (q[l + 64] & 15) << 4);
    ql[64 + l] = static_cast<std::uint8_t>((q[128 + l] & 15) | (q[192 + l] & 15) << 4);
  }
  // The two high bits of a 6-bit symbol, e.g. 0x35 gives 3.
  auto high = [](std::uint8_t v) { return (v >> 4) & 3; };
  for (int l = 0; l < 32; ++l) {
    // Each qh byte packs four elements 32 apart, two bits each, starting from bit 0.
    qh[l] = static_cast<std::uint8_t>(high(q[l]) | high(q[l + 32]) << 2 | high(q[l + 64]) << 4 | high(q[l + 96]) << 6);
    qh[32 + l] = static_cast<std::uint8_t>(high(q[128 + l]) | high(q[160 + l]) << 2 | high(q[192 + l]) << 4 |
                                           high(q[224 + l]) << 6);
  }
}

// The Details read by every GGML codec to decode its auxiliary part.
Result<Bytes> decode_auxiliary_part(ByteView part, const Record& record, std::uint64_t blocks) {
  // Width, raw byte count and codec are required; the nested auxiliary details are optional and go
  // through as null when absent.
  const Details& details = record.details;
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t width,
                           required_detail(details.auxiliary_width, "auxiliary_width", kMaxAuxiliaryWidth));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t raw_bytes,
                           required_detail(details.auxiliary_raw_bytes, "auxiliary_raw_bytes", kMaxCount));
  VORLUNE_ASSIGN_OR_RETURN(const std::string codec, required_detail_string(details.auxiliary_codec, "auxiliary_codec"));
  return decode_k_scale_auxiliary(part, codec, raw_bytes, width,
                                  details.auxiliary_details ? &*details.auxiliary_details : nullptr, record.dtype,
                                  blocks);
}

// Reads `blocks` and, before anything is sized from it, ties it to the record's size: a record of
// a few bytes must not make a worker reserve streams for millions of blocks.
Result<std::uint64_t> read_blocks_for_size(const Record& record, std::string_view dtype) {
  // blocks is first bounded by kMaxGgmlBlocks, then times the block size must equal record.size
  // exactly.
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t blocks,
                           required_detail(record.details.blocks, "blocks", kMaxGgmlBlocks));
  const std::optional<GgmlBlockType> type = find_ggml_block_type(dtype);
  // Each caller has already limited the dtype to names that are in the table, so a miss here is an
  // internal failure, not bad input.
  decoder_invariant(type.has_value(), "anchor codec reached the size check with an unchecked dtype");
  if (blocks * type->block_bytes != record.size) return error_from_message("record restored the wrong size");
  return blocks;
}

// The symbol of an element that is not an anchor: the next residual symbol.
struct ResidualCursor {
  ByteView residual;
  std::uint64_t used = 0;
  // used counts the symbols consumed, and exhausted() lets a caller turn a short stream into an
  // error before take() would trip its invariant.
  bool exhausted() const { return used >= residual.size(); }
  std::uint8_t take() {
    decoder_invariant(!exhausted(), "residual cursor ran past its stream");
    return residual[used++];
  }
};

}  // namespace

std::optional<GgmlBlockType> find_ggml_block_type(std::string_view dtype) {
  for (const GgmlBlockType& type : kGgmlBlockTypes) {
    if (type.dtype == dtype) return type;
  }
  return std::nullopt;
}

Result<Bytes> join_ggml_blocks(ByteView symbols, ByteView auxiliary, std::uint64_t blocks, std::string_view dtype) {
  const std::optional<GgmlBlockType> found = find_ggml_block_type(dtype);
  if (!found) return error_from_message("unsupported native GGML dtype " + std::string(dtype));
  const GgmlBlockType& type = *found;
  // blocks can be as large as 2^64 - 1 here; compare by division so nothing wraps.
  if (auxiliary.size() / type.auxiliary_bytes != blocks || auxiliary.size() % type.auxiliary_bytes != 0) {
    return error_from_message("GGML auxiliary stream has the wrong size");
  }
  // The same division check for symbols: exactly `elements` symbols per block, e.g. 3 Q4_K blocks
  // need 768.
  if (symbols.size() / type.elements != blocks || symbols.size() % type.elements != 0) {
    return error_from_message("GGML symbol stream has the wrong size");
  }
  Bytes out(blocks * type.block_bytes);
  const std::uint64_t quant_bytes = type.block_bytes - type.auxiliary_bytes;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    std::uint8_t* block = out.data() + k * type.block_bytes;
    const std::uint8_t* a = auxiliary.data() + k * type.auxiliary_bytes;
    const std::uint8_t* q = symbols.data() + k * type.elements;
    // Q6_K starts its quants at the block's first byte and appends the auxiliary bytes after them;
    // every other type puts the auxiliary bytes first.
    std::uint8_t* quants = type.auxiliary_at_tail ? block : block + type.auxiliary_bytes;
    std::copy(a, a + type.auxiliary_bytes, type.auxiliary_at_tail ? block + quant_bytes : block);
    // Q8_0 symbols are the quant bytes themselves and are copied unchanged.
    if (type.dtype == "Q8_0") {
      std::copy(q, q + 32, quants);
    } else if (type.dtype == "Q5_0" || type.dtype == "Q5_1") {
      pack_q5_quants(q, quants);
    } else if (type.dtype == "Q4_K") {
      pack_k4_nibbles(q, quants);
    } else if (type.dtype == "Q5_K") {
      pack_q5_k_high_bits(q, quants);
      // Q5_K puts its 32 high-bit bytes before its 128 nibble bytes.
      pack_k4_nibbles(q, quants + 32);
    } else {
      // Only Q6_K is left here, since the lookup above admits just the six table dtypes.
      pack_q6_k_quants(q, quants);
    }
  }
  return out;
}

Result<Bytes> decode_ggml_quant(ByteView payload, const Record& record) {
  const Details& details = record.details;
  // Each count is bounded as it is read; auxiliary_bytes cannot exceed the payload, so the split
  // below stays in range.
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t alphabet, required_detail(details.alphabet, "alphabet", 256));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t auxiliary_bytes,
                           required_detail(details.auxiliary_bytes, "auxiliary_bytes", payload.size()));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t auxiliary_raw_bytes,
                           required_detail(details.auxiliary_raw_bytes, "auxiliary_raw_bytes", kMaxCount));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t auxiliary_width,
                           required_detail(details.auxiliary_width, "auxiliary_width", kMaxAuxiliaryWidth));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t blocks, required_detail(details.blocks, "blocks", kMaxGgmlBlocks));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t symbol_count, required_detail(details.symbols, "symbols", kMaxCount));
  // The auxiliary width times the block count must give the declared raw auxiliary size exactly.
  if (blocks * auxiliary_width != auxiliary_raw_bytes) {
    return error_from_message("quant auxiliary dimensions are inconsistent");
  }
  const ByteView auxiliary_part = payload.first(auxiliary_bytes);
  const ByteView rest = payload.subspan(auxiliary_bytes);
  // The auxiliary part is decoded before the symbol stream; symbol_count is not tied to blocks
  // here, but join_ggml_blocks rejects any mismatch.
  VORLUNE_ASSIGN_OR_RETURN(const Bytes auxiliary, decode_auxiliary_part(auxiliary_part, record, blocks));
  VORLUNE_ASSIGN_OR_RETURN(const Bytes symbols,
                           entropy_decode(record.codec, rest, details.codebook, "codebook", alphabet, symbol_count));
  // A dtype outside the six is judged here, after both streams decoded.
  return join_ggml_blocks(symbols, auxiliary, blocks, record.dtype);
}

Result<Bytes> decode_q8_anchors(ByteView payload, const Record& record) {
  const Details& details = record.details;
  const std::uint64_t length = payload.size();
  // Q8 anchors are accepted only for Q8_0 with a full 256-symbol alphabet.
  if (record.dtype != "Q8_0") return error_from_message("Q8 anchor identity is malformed");
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t alphabet, required_detail(details.alphabet, "alphabet", 256));
  if (alphabet != 256) return error_from_message("Q8 anchor identity is malformed");
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t blocks, read_blocks_for_size(record, "Q8_0"));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t auxiliary_bytes,
                           required_detail(details.auxiliary_bytes, "auxiliary_bytes", length));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t anchor_bytes,
                           required_detail(details.anchor_bytes, "anchor_bytes", length));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t sign_bytes,
                           required_detail(details.anchor_sign_bytes, "anchor_sign_bytes", length));
  // The three leading parts must fit in the payload, and everything after them is the residual
  // stream.
  if (auxiliary_bytes + anchor_bytes + sign_bytes > length) return q8_anchor_extent_exceeds_payload();
  const ByteView auxiliary_part = payload.first(auxiliary_bytes);
  const ByteView anchor_part = payload.subspan(auxiliary_bytes, anchor_bytes);
  const ByteView sign_part = payload.subspan(auxiliary_bytes + anchor_bytes, sign_bytes);
  const ByteView rest = payload.subspan(auxiliary_bytes + anchor_bytes + sign_bytes);

  VORLUNE_ASSIGN_OR_RETURN(const Bytes auxiliary, decode_auxiliary_part(auxiliary_part, record, blocks));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t anchor_alphabet,
                           required_detail(details.anchor_alphabet, "anchor_alphabet", 256));
  // Each block has one anchor position and one sign, and the residual holds its other 31 symbols,
  // so the cursor is used up exactly by the last block.
  VORLUNE_ASSIGN_OR_RETURN(const Bytes positions, entropy_decode(record.codec, anchor_part, details.anchor_codebook,
                                                                 "anchor_codebook", anchor_alphabet, blocks));
  VORLUNE_ASSIGN_OR_RETURN(const Bytes signs, entropy_decode(record.codec, sign_part, details.anchor_sign_codebook,
                                                             "anchor_sign_codebook", 2, blocks));
  VORLUNE_ASSIGN_OR_RETURN(const Bytes residual,
                           entropy_decode(record.codec, rest, details.codebook, "codebook", 256, 31 * blocks));

  Bytes symbols(32 * blocks);
  ResidualCursor cursor{residual};
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint8_t position = positions[b];
    if (position > 31) return error_from_message("Q8 anchor position or sign is invalid");
    // Any nonzero sign symbol selects -127.
    const std::uint8_t anchor = signs[b] == 0 ? 0x7F : 0x81;  // +127 or -127
    // Example: position 5 with sign 1 puts 0x81 at element 5 and fills the other 31 elements from
    // the residual in order.
    for (std::uint64_t i = 0; i < 32; ++i) symbols[32 * b + i] = i == position ? anchor : cursor.take();
  }
  return join_ggml_blocks(symbols, auxiliary, blocks, "Q8_0");
}

Result<Bytes> decode_q5_anchors(ByteView payload, const Record& record) {
  const Details& details = record.details;
  const std::uint64_t length = payload.size();
  std::uint64_t anchors = 0;
  // Q5_0 blocks carry one anchor, the value 0; Q5_1 blocks add a second, the value 31.
  if (record.dtype == "Q5_0") {
    anchors = 1;
  } else if (record.dtype == "Q5_1") {
    anchors = 2;
  } else {
    return error_from_message("Q5 anchor uses an unsupported dtype");
  }
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t per_block,
                           required_detail(details.anchors_per_block, "anchors_per_block", 2));
  // The stored per-block anchor count must match the dtype.
  if (per_block != anchors) return error_from_message("Q5 anchor count is inconsistent");
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t blocks, read_blocks_for_size(record, record.dtype));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t auxiliary_bytes,
                           required_detail(details.auxiliary_bytes, "auxiliary_bytes", length));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t anchor_bytes,
                           required_detail(details.anchor_bytes, "anchor_bytes", length));
  if (auxiliary_bytes + anchor_bytes > length) return q5_anchor_extent_exceeds_payload();
  const ByteView auxiliary_part = payload.first(auxiliary_bytes);
  const ByteView anchor_part = payload.subspan(auxiliary_bytes, anchor_bytes);
  const ByteView rest = payload.subspan(auxiliary_bytes + anchor_bytes);

  VORLUNE_ASSIGN_OR_RETURN(const Bytes auxiliary, decode_auxiliary_part(auxiliary_part, record, blocks));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t anchor_alphabet,
                           required_detail(details.anchor_alphabet, "anchor_alphabet", 256));
  VORLUNE_ASSIGN_OR_RETURN(const Bytes positions, entropy_decode(record.codec, anchor_part, details.anchor_codebook,
                                                                 "anchor_codebook", anchor_alphabet, blocks * anchors));
  // The residual uses a 32-symbol alphabet with 32 - anchors symbols per block, so each block
  // takes exactly its share.
  VORLUNE_ASSIGN_OR_RETURN(const Bytes residual, entropy_decode(record.codec, rest, details.codebook, "codebook", 32,
                                                                blocks * (32 - anchors)));

  Bytes symbols(32 * blocks);
  ResidualCursor cursor{residual};
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint8_t zero_at = positions[anchors * b];
    const std::uint8_t top_at = anchors == 2 ? positions[2 * b + 1] : 0xFF;  // 0xFF: no second anchor
    // A position past 31, or two anchors on one element, is rejected before this block takes
    // anything from the residual.
    if (zero_at > 31 || (anchors == 2 && (top_at > 31 || top_at == zero_at))) {
      return error_from_message("Q5 anchor positions are invalid");
    }
    for (std::uint64_t i = 0; i < 32; ++i) {
      // Example for Q5_1 with positions 3 and 10: element 3 is 0, element 10 is 31, and the other
      // 30 come from the residual.
      symbols[32 * b + i] = i == zero_at ? 0 : i == top_at ? 31 : cursor.take();
    }
  }
  return join_ggml_blocks(symbols, auxiliary, blocks, record.dtype);
}

Result<Bytes> decode_k_group_anchors(ByteView payload, const Record& record) {
  const Details& details = record.details;
  const std::uint64_t length = payload.size();
  std::uint64_t anchors = 0;
  std::uint64_t residual_alphabet = 0;
  // Q4_K groups carry one anchor (value 0) over a 16-symbol residual; Q5_K groups add a top anchor
  // (31) over a 32-symbol residual.
  if (record.dtype == "Q4_K") {
    anchors = 1;
    residual_alphabet = 16;
  } else if (record.dtype == "Q5_K") {
    anchors = 2;
    residual_alphabet = 32;
  } else {
    return error_from_message("K-group anchor uses an unsupported dtype");
  }
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t alphabet, required_detail(details.alphabet, "alphabet", 256));
  if (alphabet != residual_alphabet) return error_from_message("K-group anchor identity is inconsistent");
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t per_group,
                           required_detail(details.anchors_per_group, "anchors_per_group", 2));
  if (per_group != anchors) return error_from_message("K-group anchor identity is inconsistent");
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t blocks, read_blocks_for_size(record, record.dtype));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t auxiliary_bytes,
                           required_detail(details.auxiliary_bytes, "auxiliary_bytes", length));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t anchor_bytes,
                           required_detail(details.anchor_bytes, "anchor_bytes", length));
  if (auxiliary_bytes + anchor_bytes > length) return k_group_anchor_extent_exceeds_payload();
  const ByteView auxiliary_part = payload.first(auxiliary_bytes);
  const ByteView anchor_part = payload.subspan(auxiliary_bytes, anchor_bytes);
  const ByteView rest = payload.subspan(auxiliary_bytes + anchor_bytes);

  VORLUNE_ASSIGN_OR_RETURN(const Bytes auxiliary, decode_auxiliary_part(auxiliary_part, record, blocks));
  // Anchors are counted per 32-element group, eight groups to a block.
  const std::uint64_t groups = blocks * kGroupsPerKBlock;
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t anchor_alphabet,
                           required_detail(details.anchor_alphabet, "anchor_alphabet", 256));
  VORLUNE_ASSIGN_OR_RETURN(const Bytes positions, entropy_decode(record.codec, anchor_part, details.anchor_codebook,
                                                                 "anchor_codebook", anchor_alphabet, groups * anchors));
  // The residual length is a stored count rather than derived, since a group may omit its anchors;
  // the loop below checks it in both directions.
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t symbol_count, required_detail(details.symbols, "symbols", kMaxCount));
  VORLUNE_ASSIGN_OR_RETURN(const Bytes residual, entropy_decode(record.codec, rest, details.codebook, "codebook",
                                                                residual_alphabet, symbol_count));

  constexpr std::uint8_t kAbsent = 32;  // a position of 32 marks a group without that anchor
  Bytes symbols(blocks * 256);
  ResidualCursor cursor{residual};
  for (std::uint64_t group = 0; group < groups; ++group) {
    const std::uint8_t zero_at = positions[anchors * group];
    const std::uint8_t top_at = anchors == 2 ? positions[2 * group + 1] : kAbsent;
    // A position of 32 is allowed and never matches any i below 32; two absent anchors are fine,
    // but two equal present ones are not.
    if (zero_at > kAbsent || top_at > kAbsent || (anchors == 2 && top_at != kAbsent && top_at == zero_at)) {
      return error_from_message("K-group anchor positions are invalid");
    }
    for (std::uint64_t i = 0; i < kGroupElements; ++i) {
      std::uint8_t value = 0;
      // Example: a Q5_K group with positions 32 and 7 has no zero anchor, puts 31 at element 7 and
      // takes 31 elements from the residual.
      if (i == zero_at) {
        value = 0;
      } else if (i == top_at) {
        value = 31;
      } else {
        // A residual shorter than the groups need is reported as truncation instead of tripping
        // the cursor's invariant.
        if (cursor.exhausted()) return truncated_k_group_residual();
        value = cursor.take();
      }
      symbols[group * kGroupElements + i] = value;
    }
  }
  // Every stored residual symbol must be used; leftovers mean the symbols count disagrees with the
  // anchors.
  if (cursor.used != symbol_count) return error_from_message("K-group residual has trailing symbols");
  return join_ggml_blocks(symbols, auxiliary, blocks, record.dtype);
}

}  // namespace vorlune::restorer
