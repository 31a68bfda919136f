// The K-scale auxiliary: worked examples of the rebuild and every message of the auxiliary codecs.
#include <gtest/gtest.h>

#include "tests/restorer/codec_test_support.h"
#include "restorer/codecs/k_scale_auxiliary.h"

namespace vorlune::restorer {
namespace {

using namespace testing;

// Arguments are base, anchor positions, residuals, block count, dtype and output length. With one
// Q4_K block, the 2 anchors plus 14 residuals make 16 scale entries, and L = 16. The output starts
// with the base bytes unchanged. With all-zero residuals, both anchored entries, sc[0] at position
// 0 and mn[7] at position 7, come out as 63. mn[7] is split as low nibble 15 and high bits 3
// across two bytes.
TEST(KScale, Q4KAnchorsAtZeroAndSeven) {
  const Bytes base = bytes({1, 2, 3, 4});
  const Bytes residual(14, 0);
  auto result = rebuild_k_scales(base, bytes({0, 7}), residual, 1, "Q4_K", 16);
  ASSERT_TRUE(result.ok()) << outcome(result);
  const Bytes& out = result.value();
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), base);
  EXPECT_EQ(out[4] & 63, 63);       // sc[0]
  EXPECT_EQ(out[4 + 11] >> 4, 15);  // mn[7] & 15
  EXPECT_EQ(out[4 + 7] >> 6, 3);    // mn[7] >> 4 in the top bits of byte 4 + 3
}

// For Q6_K, the 15 residuals plus the anchor at position 15 make 16 scale bytes. These come first,
// with the anchor byte 0x80 last, followed by the two base bytes, so L is 18.
TEST(KScale, Q6KAnchorAtFifteen) {
  Bytes residual;
  for (int j = 0; j < 15; ++j) residual.push_back(static_cast<std::uint8_t>(0xF0 + j));
  auto result = rebuild_k_scales(bytes({0xAB, 0xCD}), bytes({15}), residual, 1, "Q6_K", 18);
  ASSERT_TRUE(result.ok()) << outcome(result);
  Bytes expected = residual;
  expected.push_back(0x80);
  expected.insert(expected.end(), {0xAB, 0xCD});
  EXPECT_EQ(result.value(), expected);
}

// Each case changes one argument of an otherwise valid call. For Q4_K that call is a 4-byte base,
// 2 positions, 14 residuals and L 16; for Q6_K it is a 2-byte base, 1 position, 15 residuals and L
// 18. Position 8 and position 16 fall past their streams. Residual 64 needs seven bits. An L one
// byte larger leaves bytes unconsumed.
TEST(KScale, RebuildMessages) {
  const Bytes base4(4, 0), base2(2, 0);
  struct Case {
    const char* name;
    Result<Bytes> result;
    const char* message;
  };
  // Every result is computed when the array is built; the loop below only compares messages.
  const Case cases[] = {
      {"dtype", rebuild_k_scales(base4, bytes({0, 0}), Bytes(14, 0), 1, "Q4_0", 16),
       "unsupported K-scale anchor dtype"},
      {"q4 base", rebuild_k_scales(base2, bytes({0, 0}), Bytes(14, 0), 1, "Q4_K", 16),
       "Q4/Q5_K scale streams have inconsistent dimensions"},
      {"q4 positions", rebuild_k_scales(base4, bytes({0}), Bytes(14, 0), 1, "Q5_K", 16),
       "Q4/Q5_K scale streams have inconsistent dimensions"},
      {"q4 residual", rebuild_k_scales(base4, bytes({0, 0}), Bytes(15, 0), 1, "Q4_K", 16),
       "Q4/Q5_K scale streams have inconsistent dimensions"},
      {"q4 position 8", rebuild_k_scales(base4, bytes({0, 8}), Bytes(14, 0), 1, "Q4_K", 16),
       "Q4/Q5_K scale anchor exceeds its stream"},
      {"q4 residual 64",
       rebuild_k_scales(base4, bytes({0, 0}), Bytes{1, 2, 3, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, "Q4_K", 16),
       "Q4/Q5_K scale residual exceeds six bits"},
      {"q4 L = 17B", rebuild_k_scales(base4, bytes({0, 0}), Bytes(14, 0), 1, "Q4_K", 17),
       "Q4/Q5_K scale streams were not consumed exactly"},
      {"q6 positions", rebuild_k_scales(base2, Bytes(2, 0), Bytes(15, 0), 1, "Q6_K", 18),
       "Q6_K scale streams have inconsistent dimensions"},
      {"q6 residual", rebuild_k_scales(base2, Bytes(1, 0), Bytes(16, 0), 1, "Q6_K", 18),
       "Q6_K scale streams have inconsistent dimensions"},
      {"q6 position 16", rebuild_k_scales(base2, bytes({16}), Bytes(15, 0), 1, "Q6_K", 18),
       "Q6_K scale anchor exceeds its stream"},
      {"q6 L", rebuild_k_scales(base2, bytes({1}), Bytes(15, 0), 1, "Q6_K", 19),
       "Q6_K scale streams were not consumed exactly"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.result), c.message) << c.name;
}

// Byte-shuffle with width 2 stores the first byte of each 2-byte element, then each second byte.
// So {1, 3, 5, 2, 4, 6} unshuffles to 1 to 6. Widths 0 and 4 are refused for 6 bytes. Codec names
// are matched case-sensitively, and the K-scale codec needs details.
TEST(KScale, PlainAuxiliaryCodecs) {
  const Bytes aux = bytes({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(outcome(decode_k_scale_auxiliary(Bytes(5, 0), "raw", 6, 2, nullptr, "Q8_0", 3)),
            "raw auxiliary stream has the wrong size");
  EXPECT_EQ(decode_k_scale_auxiliary(aux, "raw", 6, 0, nullptr, "Q8_0", 3).value(), aux);
  EXPECT_EQ(decode_k_scale_auxiliary(zstd_compress(aux), "zstd", 6, 0, nullptr, "Q8_0", 3).value(), aux);
  EXPECT_EQ(
      decode_k_scale_auxiliary(zstd_compress(bytes({1, 3, 5, 2, 4, 6})), "byte-shuffle-zstd", 6, 2, nullptr, "Q8_0", 3)
          .value(),
      aux);
  EXPECT_EQ(outcome(decode_k_scale_auxiliary(zstd_compress(aux), "byte-shuffle-zstd", 6, 0, nullptr, "Q8_0", 3)),
            "byte-shuffled payload has invalid dimensions");
  EXPECT_EQ(outcome(decode_k_scale_auxiliary(zstd_compress(aux), "byte-shuffle-zstd", 6, 4, nullptr, "Q8_0", 3)),
            "byte-shuffled payload has invalid dimensions");
  EXPECT_EQ(outcome(decode_k_scale_auxiliary(aux, "Zstd", 6, 0, nullptr, "Q8_0", 3)),
            "unsupported auxiliary codec Zstd");
  EXPECT_EQ(outcome(decode_k_scale_auxiliary(aux, "k-scale-anchor-ans-v1", 6, 0, nullptr, "Q4_K", 3)),
            "missing K-scale details");
}

TEST(KScale, EveryMessageThroughARecord) {
  // Both records are really encoded; each case edits one auxiliary detail of one of them. The Q4_K
  // record stores its base with zstd, and the Q6_K record stores it raw.
  const EncodedRecord q4 = encode_ggml_quant(make_blocks("Q4_K", 3, 11, true), "Q4_K", "ans", {"k-scale", "zstd"});
  const EncodedRecord q6 = encode_ggml_quant(make_blocks("Q6_K", 3, 12, true), "Q6_K", "range", {"k-scale", "raw"});
  // aux turns an edit of the auxiliary details into an edit of the record. It dereferences
  // auxiliary_details, which the encoded records carry.
  auto aux = [](auto edit) { return [edit](EncodedRecord& r) { edit(*r.details.auxiliary_details); }; };
  // Three bounds are probed one past their limits: 16'777'217 blocks or residual symbols and an
  // alphabet of 257. A base_raw_bytes below the real size makes zstd fail, and * absorbs that
  // library's text.
  expect_messages({
      {"no details", edited(q4, [](auto& r) { r.details.auxiliary_details = std::nullopt; }),
       "missing K-scale details"},
      {"dtype missing", edited(q4, aux([](auto& a) { a.dtype.reset(); })), "missing string dtype"},
      {"dtype differs", edited(q4, aux([](auto& a) { a.dtype = "Q5_K"; })),
       "K-scale auxiliary identity is inconsistent"},
      {"blocks missing", edited(q4, aux([](auto& a) { a.blocks.reset(); })), "missing integer blocks"},
      {"blocks above limit", edited(q4, aux([](auto& a) { a.blocks = 16777217; })), "blocks exceeds the safety limit"},
      {"blocks differ", edited(q4, aux([](auto& a) { a.blocks = 4; })), "K-scale auxiliary identity is inconsistent"},
      {"base_bytes beyond part",
       edited(q4, [](auto& r) { r.details.auxiliary_details->base_bytes = *r.details.auxiliary_bytes + 1; }),
       "base_bytes exceeds the safety limit"},
      {"position_bytes missing", edited(q4, aux([](auto& a) { a.position_bytes.reset(); })),
       "missing integer position_bytes"},
      {"extents",
       edited(q4,
              [](auto& r) {
                // position_bytes is set one past what remains after base_bytes, so base plus
                // positions overruns the auxiliary part by one byte.
                r.details.auxiliary_details->position_bytes =
                    *r.details.auxiliary_bytes - *r.details.auxiliary_details->base_bytes + 1;
              }),
       "K-scale payload extents are invalid"},
      {"base_raw_bytes above L", edited(q4, aux([](auto& a) { a.base_raw_bytes = 49; })),
       "base_raw_bytes exceeds the safety limit"},
      {"base_width 17", edited(q4, aux([](auto& a) { a.base_width = 17; })), "base_width exceeds the safety limit"},
      {"base_codec missing", edited(q4, aux([](auto& a) { a.base_codec.reset(); })), "missing string base_codec"},
      {"base_codec K-scale", edited(q4, aux([](auto& a) { a.base_codec = "k-scale-anchor-ans-v1"; })),
       "missing K-scale details"},
      {"base stream short", edited(q4, aux([](auto& a) { a.base_raw_bytes = 11; })), "zstd decode failed: *"},
      {"position_alphabet 257", edited(q4, aux([](auto& a) { a.position_alphabet = 257; })),
       "position_alphabet exceeds the safety limit"},
      {"positions missing", edited(q4, aux([](auto& a) { a.positions.reset(); })), "missing integer positions"},
      {"position codebook empty", edited(q4, aux([](auto& a) { a.position_codebook.clear(); })),
       "empty range codebook position_codebook"},
      {"residual_alphabet missing", edited(q4, aux([](auto& a) { a.residual_alphabet.reset(); })),
       "missing integer residual_alphabet"},
      {"residual_symbols above limit", edited(q4, aux([](auto& a) { a.residual_symbols = 16777217; })),
       "residual_symbols exceeds the safety limit"},
      {"residual codebook non-canonical", edited(q4, aux([](auto& a) {
                                                   // A codebook with a single {0, 0} entry is present
                                                   // but refused as non-canonical, unlike the empty
                                                   // position codebook above.
                                                   a.residual_codebook = {{0, 0}};
                                                 })),
       "non-canonical range codebook residual_codebook"},
      {"raw base wrong size", edited(q6, aux([](auto& a) { a.base_raw_bytes = 5; })),
       "raw auxiliary stream has the wrong size"},
  });
}

}  // namespace
}  // namespace vorlune::restorer
