#include "restorer/codecs/byte_codecs.h"

#include "restorer/codecs/byte_transforms.h"
#include "restorer/codecs/entropy_stream.h"
#include "restorer/codecs/zstd_exact.h"
#include "restorer/errors.h"

namespace vorlune::restorer {

Result<Bytes> decode_nibble_zstd(ByteView payload, const Record& record) {
  VORLUNE_ASSIGN_OR_RETURN(const Bytes symbols, zstd_decode_exact(payload, 2 * record.size));
  return unpack_nibble_stream(symbols, record.size);
}

Result<Bytes> decode_nibble_entropy(ByteView payload, const Record& record) {
  const Details& details = record.details;
  // Both dimensions are checked before the payload is touched.
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t alphabet, required_detail(details.alphabet, "alphabet", kMaxAlphabet));
  if (alphabet != 16) return nibble_dimensions_inconsistent();
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t symbols, required_detail(details.symbols, "symbols", kMaxNibbleSymbols));
  if (symbols != 2 * record.size) return nibble_dimensions_inconsistent();
  // The 2 x size symbols go straight into their nibbles; with an alphabet of 16 none can lie
  // outside it, so the unpacking check has nothing to find.
  Bytes out(record.size);
  VORLUNE_TRY(
      entropy_decode_into(record.codec, payload, details.codebook, "codebook", 16, SymbolLayout::planar_nibbles, out));
  return out;
}

Result<Bytes> decode_bitplane_zstd(ByteView payload, const Record& record) {
  VORLUNE_ASSIGN_OR_RETURN(const Bytes planes, zstd_decode_exact(payload, record.size));
  return bitplane_inverse(planes, record.size);
}

// The zstd content is decoded before the detail is fetched: a payload that is not zstd reports
// that failure even when the detail is missing.
Result<Bytes> decode_byte_shuffle_zstd(ByteView payload, const Record& record) {
  VORLUNE_ASSIGN_OR_RETURN(const Bytes shuffled, zstd_decode_exact(payload, record.size));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t element_size,
                           required_detail(record.details.element_size, "element_size", kMaxShuffleElementSize));
  return unshuffle_bytes(shuffled, element_size);
}

Result<Bytes> decode_ggml_block_shuffle_zstd(ByteView payload, const Record& record) {
  VORLUNE_ASSIGN_OR_RETURN(const Bytes shuffled, zstd_decode_exact(payload, record.size));
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t block_bytes,
                           required_detail(record.details.block_bytes, "block_bytes", kMaxShuffleBlockBytes));
  return unshuffle_bytes(shuffled, block_bytes);
}

}  // namespace vorlune::restorer
