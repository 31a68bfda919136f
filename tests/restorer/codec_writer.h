#pragma once
// Test-only encoders for the restorer's codecs: each turns record bytes into the payload and
// Details that the matching decoder restores them from. They mirror the decoders, so a round
// trip through both checks the layouts from two sides.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "restorer/archive_index.h"
#include "restorer/result.h"

namespace vorlune::restorer::testing {

struct EncodedRecord {
  std::string codec;
  std::string dtype;
  Details details;
  Bytes payload;
  std::uint64_t size = 0;  // the restored size
};

// A Record for `encoded` at offset 0 (no digest), ready for decode_record.
Record record_of(const EncodedRecord& encoded);

Bytes zstd_compress(ByteView data, int level = 3);

// Byte-level codecs. `family` is "ans" or "range".
EncodedRecord encode_nibble_zstd(ByteView data);
EncodedRecord encode_nibble_entropy(ByteView data, std::string_view family);
EncodedRecord encode_bitplane_zstd(ByteView data);
EncodedRecord encode_byte_shuffle_zstd(ByteView data, std::uint64_t element_size);
EncodedRecord encode_ggml_block_shuffle_zstd(ByteView data, std::uint64_t block_bytes);

// Forward transforms.
Bytes pack_nibble_stream(ByteView data);  // 2 x n planar symbols
Bytes bitplane_forward(ByteView data);
Bytes shuffle_bytes(ByteView data, std::uint64_t element_size);

// Float fields: `values` holds n little-endian values of `dtype` ("F16", "BF16", "F32");
// `residual_codec` is "raw", "zstd" or "grouped-zstd".
EncodedRecord encode_float_field(ByteView values, std::string_view dtype, std::string_view family,
                                 std::string_view residual_codec);

// GGML blocks. The auxiliary codec is "raw", "zstd", "byte-shuffle-zstd" or "k-scale" (the
// K-scale auxiliary of the record's family, with `base_codec` for its base stream).
struct AuxiliaryChoice {
  std::string codec = "raw";
  std::string base_codec = "raw";
};

// The inverse of the block join: one symbol per element and the auxiliary stream.
struct SplitBlocks {
  Bytes symbols;
  Bytes auxiliary;
};
SplitBlocks split_ggml_blocks(ByteView blocks, std::string_view dtype);

EncodedRecord encode_ggml_quant(ByteView blocks, std::string_view dtype, std::string_view family,
                                const AuxiliaryChoice& auxiliary);
// Blocks must carry the anchors the codec needs (see make_anchored_blocks).
EncodedRecord encode_q8_anchor(ByteView blocks, std::string_view family, const AuxiliaryChoice& auxiliary);
EncodedRecord encode_q5_anchor(ByteView blocks, std::string_view dtype, std::string_view family,
                               const AuxiliaryChoice& auxiliary);
EncodedRecord encode_k_group_anchor(ByteView blocks, std::string_view dtype, std::string_view family,
                                    const AuxiliaryChoice& auxiliary);

// Random GGML blocks of `dtype` from `seed`. With anchors, every block (Q8_0, Q5_0, Q5_1) or
// every group (Q4_K, Q5_K; some groups left without, and for Q5_K some with one anchor only)
// carries the anchors of its anchor codec, and K-type auxiliaries carry the K-scale anchors
// (63 in every scale and min set, -128 in every Q6_K scale set).
Bytes make_blocks(std::string_view dtype, std::uint64_t blocks, std::uint64_t seed, bool anchors);

}  // namespace vorlune::restorer::testing
