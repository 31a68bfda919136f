/*
 * Looks up a record's codec name in a constant table of decoder functions and surrounds the chosen
 * decoder with a size limit before it and an exact-size check after it. Several names share one
 * decoder, which reads its family (ANS or range) from the name itself.
 */
#include "restorer/codecs/decode_record.h"

#include <string_view>

#include "restorer/codecs/byte_codecs.h"
#include "restorer/codecs/float_field.h"
#include "restorer/codecs/ggml_blocks.h"
#include "restorer/codecs/zstd_exact.h"
#include "restorer/errors.h"

namespace vorlune::restorer {
namespace {

// Nothing is checked here: a payload whose length differs from record.size is rejected by the size
// check in decode_record.
Result<Bytes> decode_raw(ByteView payload, const Record&) { return Bytes(payload.begin(), payload.end()); }

Result<Bytes> decode_zstd(ByteView payload, const Record& record) { return zstd_decode_exact(payload, record.size); }

struct CatalogueEntry {
  std::string_view codec;
  CodecDecoder decode;
};

// Codec names are matched whole and byte for byte. "reference-v1" is deliberately absent: the
// restore driver copies those records itself. Add one line per codec.
constexpr CatalogueEntry kCatalogue[] = {
    {"raw", decode_raw},
    {"zstd", decode_zstd},
    {"nibble-zstd", decode_nibble_zstd},
    {"nibble-ans-v1", decode_nibble_entropy},
    {"nibble-range-v1", decode_nibble_entropy},
    {"bitplane-zstd", decode_bitplane_zstd},
    {"byte-shuffle-zstd", decode_byte_shuffle_zstd},
    {"ggml-block-shuffle-zstd", decode_ggml_block_shuffle_zstd},
    {"float-field-ans-v1", decode_float_field},
    {"float-field-range-v1", decode_float_field},
    {"ggml-quant-ans-v1", decode_ggml_quant},
    {"ggml-quant-range-v1", decode_ggml_quant},
    {"ggml-q8-anchor-ans-v1", decode_q8_anchors},
    {"ggml-q8-anchor-range-v1", decode_q8_anchors},
    {"ggml-q5-anchor-ans-v1", decode_q5_anchors},
    {"ggml-q5-anchor-range-v1", decode_q5_anchors},
    {"ggml-k-group-anchor-ans-v1", decode_k_group_anchors},
    {"ggml-k-group-anchor-range-v1", decode_k_group_anchors},
};

// Linear scan over the table. The names are all distinct, so the order of entries never changes
// the result. An unknown or empty name yields nullptr.
CodecDecoder find_codec(std::string_view name) {
  for (const CatalogueEntry& entry : kCatalogue) {
    if (entry.codec == name) return entry.decode;
  }
  return nullptr;
}

}  // namespace

Result<Bytes> decode_record(ByteView payload, const Record& record) {
  // The size limit comes before the codec name is looked at.
  if (record.size > kMaxRecordBytes) return error_from_message("record size exceeds the safety limit");
  CodecDecoder decode = find_codec(record.codec);
  if (decode == nullptr) return Error("unsupported native record codec " + record.codec);
  VORLUNE_ASSIGN_OR_RETURN(Bytes output, decode(payload, record));
  // Example: a raw payload of 10 bytes for a record of size 12 fails here.
  if (output.size() != record.size) return error_from_message("record restored the wrong size");
  return output;
}

}  // namespace vorlune::restorer
