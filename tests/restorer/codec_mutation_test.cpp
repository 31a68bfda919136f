// Records of every codec with mutated payloads and Details: each decode must end in its bytes or
// in an error message, never in a crash or undefined behaviour (run this under the sanitizers).
#include <gtest/gtest.h>

#include <random>

#include "restorer/errors.h"
#include "tests/restorer/codec_test_support.h"

namespace vorlune::restorer {
namespace {

using namespace testing;

// One record per codec and entropy family, from small fixed inputs so that mutations hit short
// payloads; the K-scale choices rely on make_blocks planting a 63 or 0x80 anchor.
std::vector<EncodedRecord> one_of_each() {
  const Bytes plain = bytes({1, 2, 3, 250, 5, 6, 7, 8, 9, 10, 11, 12});
  const Bytes f16 = bytes({0x00, 0x3C, 0x01, 0x80, 0x00, 0x7C, 0xFF, 0x7F, 0x55, 0x35});
  std::vector<EncodedRecord> records = {
      encode_nibble_zstd(plain),
      encode_nibble_entropy(plain, "ans"),
      encode_nibble_entropy(plain, "range"),
      encode_bitplane_zstd(plain),
      encode_byte_shuffle_zstd(plain, 4),
      encode_ggml_block_shuffle_zstd(plain, 6),
      encode_float_field(f16, "F16", "ans", "raw"),
      encode_float_field(f16, "BF16", "range", "grouped-zstd"),
      encode_float_field(Bytes(f16.begin(), f16.begin() + 8), "F32", "range", "zstd"),
  };
  for (const char* family : {"ans", "range"}) {
    records.push_back(
        encode_ggml_quant(make_blocks("Q6_K", 2, 1, true), "Q6_K", family, {"k-scale", "byte-shuffle-zstd"}));
    records.push_back(
        encode_ggml_quant(make_blocks("Q5_1", 3, 2, false), "Q5_1", family, {"byte-shuffle-zstd", "raw"}));
    records.push_back(encode_q8_anchor(make_blocks("Q8_0", 3, 3, true), family, {"zstd", "raw"}));
    records.push_back(encode_q5_anchor(make_blocks("Q5_0", 3, 4, true), "Q5_0", family, {}));
    records.push_back(encode_k_group_anchor(make_blocks("Q5_K", 2, 5, true), "Q5_K", family, {"k-scale", "raw"}));
    records.push_back(encode_k_group_anchor(make_blocks("Q4_K", 1, 6, true), "Q4_K", family, {"k-scale", "zstd"}));
  }
  return records;
}

// Six equally likely changes: one up or one down (wrapping at the maximum and at 0), zero, one
// flipped bit, all ones, or a small value below 70.
std::uint64_t mutate_number(std::mt19937_64& rng, std::uint64_t value) {
  switch (rng() % 6) {
    case 0:
      return value + 1;
    case 1:
      return value - 1;
    case 2:
      return 0;
    case 3:
      return value ^ (std::uint64_t{1} << (rng() % 64));
    case 4:
      return ~std::uint64_t{0};
    default:
      return rng() % 70;
  }
}

// A draw whose branch can't apply (kind 0 or 1 on an empty payload, kind 3 without auxiliary
// details) falls through to the size change, so the size is mutated more often than one time in
// six.
void mutate(std::mt19937_64& rng, EncodedRecord& r) {
  const unsigned what = static_cast<unsigned>(rng() % 6);
  if (what == 0 && !r.payload.empty()) {
    r.payload[rng() % r.payload.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
  } else if (what == 1 && !r.payload.empty()) {
    // The new length is always shorter than before and can be zero.
    r.payload.resize(rng() % r.payload.size());
  } else if (what == 2) {
    const auto& key = kDetailsIntegerKeys[rng() % kDetailsIntegerKeys.size()];
    auto& field = r.details.*key.member;
    // An absent key becomes a value below 64, so keys the codec doesn't use get set as well.
    field = field ? std::optional<std::uint64_t>(mutate_number(rng, *field)) : std::optional<std::uint64_t>(rng() % 64);
  } else if (what == 3 && r.details.auxiliary_details) {
    AuxiliaryDetails& a = *r.details.auxiliary_details;
    std::optional<std::uint64_t>* fields[] = {&a.base_bytes, &a.base_raw_bytes,    &a.base_width,
                                              &a.blocks,     &a.position_alphabet, &a.position_bytes,
                                              &a.positions,  &a.residual_alphabet, &a.residual_symbols};
    auto& field = *fields[rng() % std::size(fields)];
    // Absent auxiliary fields count as 0 and always become present.
    field = mutate_number(rng, field.value_or(0));
  } else if (what == 4) {
    Codebook* books[] = {&r.details.codebook, &r.details.anchor_codebook, &r.details.anchor_sign_codebook};
    Codebook& book = *books[rng() % 3];
    if (!book.empty()) {
      CodebookEntry& entry = book[rng() % book.size()];
      if (rng() % 2)
        entry.symbol = mutate_number(rng, entry.symbol);
      else
        entry.count = mutate_number(rng, entry.count);
    }
  } else {
    // The modulo keeps the size below 2*size+2, e.g. 0..25 for a 12-byte record, so a mutated size
    // never asks for a huge output.
    r.size = mutate_number(rng, r.size) % (r.size * 2 + 2);
  }
}

TEST(CodecMutations, EveryDecodeEndsInBytesOrAMessage) {
  std::mt19937_64 rng(4242);
  const std::vector<EncodedRecord> originals = one_of_each();
  int failures = 0;
  // The fixed seed makes the 6000 rounds, each of one to three mutations, the same on every run.
  for (int round = 0; round < 6000; ++round) {
    EncodedRecord record = originals[rng() % originals.size()];
    for (unsigned k = 0, n = 1 + static_cast<unsigned>(rng() % 3); k < n; ++k) mutate(rng, record);
    try {
      const Result<Bytes> result = decode(record);
      if (result.ok()) {
        EXPECT_EQ(result.value().size(), record.size);
      } else {
        EXPECT_FALSE(result.error().message().empty());
        ++failures;
      }
    } catch (const DecoderFault& fault) {
      ADD_FAILURE() << record.codec << ": internal fault " << fault.what();
    }
  }
  // More than 1000 failures must occur, so that the mutations are shown to reach the error paths
  // rather than leaving most records decodable.
  EXPECT_GT(failures, 1000);
}

}  // namespace
}  // namespace vorlune::restorer
