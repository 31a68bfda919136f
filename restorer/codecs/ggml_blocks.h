#pragma once
// GGML block codecs: records that are runs of GGML quantization blocks of one type, stored as
// an auxiliary stream (the non-quant bytes of every block) and the quants, one symbol each,
// either all entropy-coded or with fixed-value anchors left out.
#include <cstdint>
#include <optional>
#include <string_view>

#include "restorer/archive_index.h"
#include "restorer/result.h"

namespace vorlune::restorer {

inline constexpr std::uint64_t kMaxGgmlBlocks = 16'777'216;

struct GgmlBlockType {
  std::string_view dtype;
  std::uint64_t elements;  // quants per block
  std::uint64_t block_bytes;
  std::uint64_t auxiliary_bytes;  // non-quant bytes per block
  bool auxiliary_at_tail;         // Q6_K keeps scales and d after its quants
};

// The block type a dtype names (exact, case-sensitive), if any.
std::optional<GgmlBlockType> find_ggml_block_type(std::string_view dtype);

// Interleaves the symbol stream (one quant per element) and the auxiliary stream into `blocks`
// GGML blocks of `dtype`.
Result<Bytes> join_ggml_blocks(ByteView symbols, ByteView auxiliary, std::uint64_t blocks, std::string_view dtype);

// "ggml-quant-{ans,range}-v1": auxiliary part and one symbol per element.
Result<Bytes> decode_ggml_quant(ByteView payload, const Record& record);
// "ggml-q8-anchor-{ans,range}-v1": Q8_0 with one +-127 anchor per block.
Result<Bytes> decode_q8_anchors(ByteView payload, const Record& record);
// "ggml-q5-anchor-{ans,range}-v1": Q5_0 / Q5_1 with one / two anchors per block.
Result<Bytes> decode_q5_anchors(ByteView payload, const Record& record);
// "ggml-k-group-anchor-{ans,range}-v1": Q4_K / Q5_K with up to one / two anchors per 32-quant group.
Result<Bytes> decode_k_group_anchors(ByteView payload, const Record& record);

}  // namespace vorlune::restorer
