/*
 * Builds one archive that holds a raw slice, zstd data both whole and in frames, two references,
 * and an encoded record for each entropy, shuffle, float-field and GGML codec writer. Each encoded
 * record is appended together with the bytes it should restore to, so writer.content() reflects
 * every record added. Every sample uses its own seed, and some block sets are encoded under more
 * than one codec.
 */
#include "tests/restorer/every_codec_archive.h"

namespace vorlune::restorer::testing {

// An encoded record with an empty dtype is added as "u8".
std::size_t add_encoded_record(ArchiveWriter& writer, const EncodedRecord& encoded, ByteView content) {
  return writer.add_encoded(encoded.codec, content, encoded.payload, encoded.details,
                            encoded.dtype.empty() ? "u8" : encoded.dtype);
}

ArchiveWriter every_codec_archive() {
  ArchiveWriter writer;
  const Bytes bytes = sample_bytes(3400, 11);
  writer.add_raw(ByteView(bytes).first(500));
  writer.add_zstd(bytes);
  writer.add_zstd_frames(bytes, 3);
  writer.add_reference(100, 200);
  for (const EncodedRecord& encoded : {
           encode_nibble_zstd(bytes),
           encode_nibble_entropy(bytes, "ans"),
           encode_nibble_entropy(bytes, "range"),
           encode_bitplane_zstd(bytes),
           encode_byte_shuffle_zstd(bytes, 4),
           encode_ggml_block_shuffle_zstd(bytes, 34),
       }) {
    add_encoded_record(writer, encoded, bytes);
  }
  const Bytes f16 = sample_bytes(2 * 700, 12);
  const Bytes f32 = sample_bytes(4 * 300, 13);
  add_encoded_record(writer, encode_float_field(f16, "F16", "ans", "zstd"), f16);
  add_encoded_record(writer, encode_float_field(f32, "F32", "range", "raw"), f32);
  // The BF16 record reuses the 2-byte F16 sample as its input.
  add_encoded_record(writer, encode_float_field(f16, "BF16", "range", "grouped-zstd"), f16);

  const Bytes q8 = make_blocks("Q8_0", 8, 21, false);
  add_encoded_record(writer, encode_ggml_quant(q8, "Q8_0", "ans", {"zstd", "raw"}), q8);
  const Bytes q4k = make_blocks("Q4_K", 3, 22, true);
  add_encoded_record(writer, encode_ggml_quant(q4k, "Q4_K", "range", {"k-scale", "zstd"}), q4k);
  const Bytes q8_anchored = make_blocks("Q8_0", 6, 23, true);
  // The same Q8_0 blocks are encoded twice, once with sub-codecs and once with an empty list.
  add_encoded_record(writer, encode_q8_anchor(q8_anchored, "ans", {"byte-shuffle-zstd", "raw"}), q8_anchored);
  add_encoded_record(writer, encode_q8_anchor(q8_anchored, "range", {}), q8_anchored);
  const Bytes q5_0 = make_blocks("Q5_0", 6, 24, true);
  const Bytes q5_1 = make_blocks("Q5_1", 6, 25, true);
  add_encoded_record(writer, encode_q5_anchor(q5_0, "Q5_0", "ans", {}), q5_0);
  add_encoded_record(writer, encode_q5_anchor(q5_1, "Q5_1", "range", {"zstd", "raw"}), q5_1);
  const Bytes q5k = make_blocks("Q5_K", 3, 26, true);
  // The K-group anchor reuses the Q4_K blocks made for the ggml-quant record.
  add_encoded_record(writer, encode_k_group_anchor(q4k, "Q4_K", "ans", {"k-scale", "raw"}), q4k);
  add_encoded_record(writer, encode_k_group_anchor(q5k, "Q5_K", "range", {"k-scale", "zstd"}), q5k);
  writer.add_reference(0, 1000);
  return writer;
}

}  // namespace vorlune::restorer::testing
