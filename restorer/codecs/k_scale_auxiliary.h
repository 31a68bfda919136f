#pragma once
// The auxiliary stream of GGML block records (the per-block bytes that are not quants), decoded
// by one of the plain codecs or by the K-scale auxiliary: the 16-bit floats of each K-quant block
// kept apart, the sub-block scales coded as one fixed anchor per set plus a residual stream.
#include <cstdint>
#include <string_view>

#include "restorer/archive_index.h"
#include "restorer/result.h"

namespace vorlune::restorer {

inline constexpr std::uint64_t kMaxAuxiliaryBaseWidth = 16;

// Decodes `part` with `codec` into exactly `expected_length` bytes. `width` is the element size
// of "byte-shuffle-zstd"; `details` (may be null) serve the K-scale codecs; `dtype` and `blocks`
// are the record's.
Result<Bytes> decode_k_scale_auxiliary(ByteView part, std::string_view codec, std::uint64_t expected_length,
                                       std::uint64_t width, const AuxiliaryDetails* details, std::string_view dtype,
                                       std::uint64_t blocks);

// Rebuilds the auxiliary stream of `blocks` K-quant blocks from the decoded base, anchor
// positions and residual scale values.
Result<Bytes> rebuild_k_scales(ByteView base, ByteView positions, ByteView residual, std::uint64_t blocks,
                               std::string_view dtype, std::uint64_t expected_length);

}  // namespace vorlune::restorer
