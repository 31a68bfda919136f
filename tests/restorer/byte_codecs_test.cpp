// Nibble, bit-plane and shuffle codecs: the transforms' worked examples, round trips through
// decode_record, and every message with the order in which faults are reported.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/restorer/codec_test_support.h"
#include "restorer/codecs/byte_transforms.h"
#include "restorer/codecs/decode_record.h"

namespace vorlune::restorer {
namespace {

using namespace testing;

// Seeds that are multiples of 3 draw every byte from 0..3 and so give long runs of few values;
// other seeds use the whole byte range. The same seed always gives the same bytes.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() % (seed % 3 == 0 ? 4 : 256));  // some low-entropy data
  return out;
}

// Each value is worked by hand: unpacking symbols {1,2,3,4} takes low nibbles from the first half
// and high nibbles from the second, so byte 0 is 1 | 3<<4 = 0x31; bit-plane bytes hold plane p of
// byte i at bit p*n+i, so {0x24,0x0B} (bits 2, 5, 8, 9, 11 set) give 0x12 and 0x34; one byte is
// its own bit-plane image.
TEST(ByteTransforms, WorkedExamples) {
  auto nibbles = unpack_nibble_stream(bytes({1, 2, 3, 4}), 2);
  ASSERT_TRUE(nibbles.ok());
  EXPECT_EQ(nibbles.value(), bytes({0x31, 0x42}));
  EXPECT_EQ(bitplane_inverse(bytes({0x24, 0x0B}), 2), bytes({0x12, 0x34}));
  EXPECT_EQ(bitplane_inverse(bytes({0xA7}), 1), bytes({0xA7}));
  // With element size 2, {1,2} are byte 0 of the two elements and {3,4} byte 1, so unshuffling
  // gives {1,3,2,4}; an empty input stays empty for any element size.
  auto unshuffled = unshuffle_bytes(bytes({1, 2, 3, 4}), 2);
  ASSERT_TRUE(unshuffled.ok());
  EXPECT_EQ(unshuffled.value(), bytes({1, 3, 2, 4}));
  for (std::uint64_t e : {1, 7, 32}) {
    auto empty = unshuffle_bytes({}, e);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
  }
}

// A symbol of 16 or more is rejected both in the low-nibble half (first byte) and in the
// high-nibble half (last byte) of the stream.
TEST(ByteTransforms, NibbleSymbolsAreAllCheckedInEitherHalf) {
  EXPECT_EQ(outcome(unpack_nibble_stream(bytes({16, 0, 0, 0}), 2)),
            "nibble stream contains a symbol outside its alphabet");
  EXPECT_EQ(outcome(unpack_nibble_stream(bytes({0, 0, 0, 0xFF}), 2)),
            "nibble stream contains a symbol outside its alphabet");
}

TEST(ByteCodecs, RoundTripThroughDecodeRecord) {
  // Seeds are seed*7+n, so some land on multiples of 3 and give low-entropy data. The shuffle
  // codecs join only for element sizes that divide n, e.g. 1, 2 and 4 for n = 1000.
  for (std::size_t n : {1u, 2u, 3u, 31u, 64u, 1000u, 65537u}) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const Bytes data = random_bytes(n, seed * 7 + n);
      std::vector<EncodedRecord> cases = {encode_nibble_zstd(data), encode_nibble_entropy(data, "ans"),
                                          encode_nibble_entropy(data, "range"), encode_bitplane_zstd(data)};
      for (std::uint64_t e : {1u, 2u, 3u, 4u, 32u}) {
        if (n % e == 0) cases.push_back(encode_byte_shuffle_zstd(data, e));
      }
      for (std::uint64_t e : {1u, 34u, 1024u}) {
        if (n % e == 0) cases.push_back(encode_ggml_block_shuffle_zstd(data, e));
      }
      for (const EncodedRecord& encoded : cases) {
        auto result = decode(encoded);
        ASSERT_TRUE(result.ok()) << encoded.codec << " n=" << n << ": " << outcome(result);
        EXPECT_EQ(result.value(), data) << encoded.codec << " n=" << n;
      }
    }
  }
}

// The ten 34-byte blocks are laid out by hand in column order, without shuffle_bytes, and that
// payload replaces the encoder's, so the test fixes the layout the decoder expects.
TEST(ByteCodecs, GgmlBlockShuffleRestoresTenQ8Blocks) {
  Bytes blocks(340);
  for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<std::uint8_t>(i * 7);
  Bytes columns;  // byte 0 of the ten blocks, then byte 1 of each, ...
  for (std::size_t k = 0; k < 34; ++k) {
    for (std::size_t j = 0; j < 10; ++j) columns.push_back(blocks[j * 34 + k]);
  }
  EncodedRecord encoded = encode_ggml_block_shuffle_zstd(blocks, 34);
  encoded.payload = zstd_compress(columns);
  auto result = decode(encoded);
  ASSERT_TRUE(result.ok()) << outcome(result);
  EXPECT_EQ(result.value(), blocks);
}

// Rows that spoil two things name which fault is reported first: with alphabet 15 and symbols
// missing the dimension message wins, and with element_size or block_bytes missing the zstd stage
// fails first. The data is 10 bytes, so nibble records hold 20 symbols, 19 is one short, and 10 is
// not a multiple of element size 4.
TEST(ByteCodecs, EveryMessage) {
  const Bytes data = random_bytes(10, 5);
  const EncodedRecord nibble_ans = encode_nibble_entropy(data, "ans");
  const EncodedRecord shuffle = encode_byte_shuffle_zstd(data, 2);
  const EncodedRecord block_shuffle = encode_ggml_block_shuffle_zstd(data, 5);
  const std::vector<MessageCase> cases = {
      {"nibble-zstd symbol 0x10",
       edited(encode_nibble_zstd(data),
              [](auto& r) {
                // The lambda captures nothing, so it rebuilds the same data from the same seed;
                // symbol 13 of 20 lies in the high-nibble half.
                Bytes symbols = pack_nibble_stream(random_bytes(10, 5));
                symbols[13] = 0x10;
                r.payload = zstd_compress(symbols);
              }),
       "nibble stream contains a symbol outside its alphabet"},
      {"nibble-zstd short content", edited(encode_nibble_zstd(data), [](auto& r) { r.size = 11; }),
       "zstd restored an unexpected size"},
      {"nibble alphabet missing", edited(nibble_ans, [](auto& r) { r.details.alphabet.reset(); }),
       "missing integer alphabet"},
      {"nibble alphabet 257", edited(nibble_ans, [](auto& r) { r.details.alphabet = 257; }),
       "alphabet exceeds the safety limit"},
      {"nibble alphabet 15", edited(nibble_ans, [](auto& r) { r.details.alphabet = 15; }),
       "nibble record dimensions are inconsistent"},
      {"alphabet before symbols",
       edited(nibble_ans,
              [](auto& r) {
                r.details.alphabet = 15;
                r.details.symbols.reset();
              }),
       "nibble record dimensions are inconsistent"},
      {"nibble symbols missing", edited(nibble_ans, [](auto& r) { r.details.symbols.reset(); }),
       "missing integer symbols"},
      {"nibble symbols above limit", edited(nibble_ans, [](auto& r) { r.details.symbols = 33554433; }),
       "symbols exceeds the safety limit"},
      {"nibble symbols one short", edited(nibble_ans, [](auto& r) { r.details.symbols = 19; }),
       "nibble record dimensions are inconsistent"},
      {"nibble dimensions before payload",
       edited(nibble_ans,
              [](auto& r) {
                r.details.symbols = 19;
                // The three-byte payload cannot be decoded, yet the wrong symbol count is reported
                // first.
                r.payload = Bytes(3, 0);
              }),
       "nibble record dimensions are inconsistent"},
      {"nibble empty codebook", edited(nibble_ans, [](auto& r) { r.details.codebook.clear(); }),
       "empty range codebook codebook"},
      {"nibble unaligned", edited(encode_nibble_entropy(data, "range"), [](auto& r) { r.payload.push_back(0); }),
       "range payload is not aligned to 32-bit words"},
      {"element_size missing", edited(shuffle, [](auto& r) { r.details.element_size.reset(); }),
       "missing integer element_size"},
      {"element_size 33", edited(shuffle, [](auto& r) { r.details.element_size = 33; }),
       "element_size exceeds the safety limit"},
      {"element_size 0", edited(shuffle, [](auto& r) { r.details.element_size = 0; }),
       "byte-shuffled payload has invalid dimensions"},
      {"size 10 element 4", edited(shuffle, [](auto& r) { r.details.element_size = 4; }),
       "byte-shuffled payload has invalid dimensions"},
      {"zstd before missing element_size",
       edited(shuffle,
              [](auto& r) {
                r.details.element_size.reset();
                // Nine bytes that are not a zstd frame: zstd fails before element_size is read.
                r.payload = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9});
              }),
       "zstd decode failed: *"},
      {"block_bytes missing", edited(block_shuffle, [](auto& r) { r.details.block_bytes.reset(); }),
       "missing integer block_bytes"},
      {"block_bytes 1025", edited(block_shuffle, [](auto& r) { r.details.block_bytes = 1025; }),
       "block_bytes exceeds the safety limit"},
      {"block_bytes 3", edited(block_shuffle, [](auto& r) { r.details.block_bytes = 3; }),
       "byte-shuffled payload has invalid dimensions"},
      {"zstd before missing block_bytes",
       edited(block_shuffle,
              [](auto& r) {
                r.details.block_bytes.reset();
                // An empty payload restores no bytes, so the size check fails before block_bytes
                // is looked up.
                r.payload.clear();
              }),
       "zstd restored an unexpected size"},
      {"bitplane long content", edited(encode_bitplane_zstd(data), [](auto& r) { r.size = 9; }),
       "zstd decode failed: Destination buffer is too small"},
  };
  expect_messages(cases);
}

TEST(ByteCodecs, CatalogueNamesMatchWhole) {
  const EncodedRecord nibble = encode_nibble_zstd(random_bytes(4, 1));
  // Names that differ only in case, by a trailing space or by a version suffix, and names outside
  // the catalogue, are all rejected with the name appended verbatim.
  for (const char* name : {"Nibble-zstd", "nibble-zstd ", "nibble-zstd-v2", "nibble-ans-v2", "float-field-ans"}) {
    EncodedRecord renamed = nibble;
    renamed.codec = name;
    EXPECT_EQ(outcome(decode(renamed)), std::string("unsupported native record codec ") + name);
  }
}

}  // namespace
}  // namespace vorlune::restorer
