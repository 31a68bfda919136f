#pragma once
// Record codecs that rebuild plain bytes: nibble streams (zstd or entropy-coded), bit planes,
// and byte shuffles by element or by GGML block. Each has the dispatcher's codec signature.
#include "restorer/archive_index.h"
#include "restorer/result.h"

namespace vorlune::restorer {

inline constexpr std::uint64_t kMaxNibbleSymbols = 33'554'432;
inline constexpr std::uint64_t kMaxShuffleElementSize = 32;
inline constexpr std::uint64_t kMaxShuffleBlockBytes = 1'024;

Result<Bytes> decode_nibble_zstd(ByteView payload, const Record& record);
// "nibble-ans-v1" and "nibble-range-v1": the family follows the codec name.
Result<Bytes> decode_nibble_entropy(ByteView payload, const Record& record);
Result<Bytes> decode_bitplane_zstd(ByteView payload, const Record& record);
Result<Bytes> decode_byte_shuffle_zstd(ByteView payload, const Record& record);
Result<Bytes> decode_ggml_block_shuffle_zstd(ByteView payload, const Record& record);

}  // namespace vorlune::restorer
