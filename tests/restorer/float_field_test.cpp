// Float-field codecs: the worked examples, bit-exact round trips of special values, and every
// message in the order the checks run.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/restorer/codec_test_support.h"
#include "restorer/codecs/float_field.h"

namespace vorlune::restorer {
namespace {

using namespace testing;

// Packs each 16-bit value low byte first, so le16({0x3C00}) yields the bytes 0x00, 0x3C, the same
// order the expected float outputs and record elements use.
Bytes le16(std::initializer_list<std::uint16_t> values) {
  Bytes out;
  for (auto v : values) out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  return out;
}

// Packs each 32-bit value as four bytes from the lowest up, so 0x3FC00000 becomes 00 00 C0 3F.
Bytes le32(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto v : values) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  return out;
}

// Each case hands rebuild_float_field an exponent stream and a residual stream and expects the
// assembled little-endian elements.
TEST(FloatField, WorkedExamples) {
  const auto bf16 = *find_float_field_type("BF16");
  // BF16 keeps one residual byte per value, with the sign in its top bit above seven mantissa
  // bits: exponent 127 with residual 0x00 gives 0x3F80, and exponent 128 with 0xA0 (sign 1,
  // mantissa 0x20) gives 0xC020.
  EXPECT_EQ(rebuild_float_field(bytes({127, 128}), bytes({0x00, 0xA0}), bf16), bytes({0x80, 0x3F, 0x20, 0xC0}));
  const auto f32 = *find_float_field_type("F32");
  // F32 takes three residual bytes per value, read little-endian as the sign above 23 mantissa
  // bits: 0x400000 is sign 0 with mantissa 0x400000, and 0xC00000 is the same mantissa with sign
  // 1, both at exponent 127.
  EXPECT_EQ(rebuild_float_field(bytes({127, 127}), bytes({0, 0, 0x40, 0, 0, 0xC0}), f32),
            le32({0x3FC00000, 0xBFC00000}));
  const auto f16 = *find_float_field_type("F16");
  // F16 residuals are 11 bits each, packed from the lowest bit, so two values fit in three bytes:
  // the stream 0x1FFC00 splits into 0x400 (sign 1, mantissa 0, exponent 16, so 0xC000) and 0x3FF
  // (sign 0, mantissa 0x3FF, exponent 15, so 0x3FFF).
  EXPECT_EQ(rebuild_float_field(bytes({16, 15}), bytes({0x00, 0xFC, 0x1F}), f16), bytes({0x00, 0xC0, 0xFF, 0x3F}));
}

// Groups follow ascending exponent and keep value order inside each group; decoding puts every
// group's bytes back at the positions that carry its exponent.
TEST(FloatField, ConditionalBytesComeBackInValueOrder) {
  // Exponents 5, 3, 5, 3 with residuals a, b, c, d are stored grouped as b, d, a, c.
  EXPECT_EQ(decode_conditional_bytes(bytes({'b', 'd', 'a', 'c'}), bytes({5, 3, 5, 3})), bytes({'a', 'b', 'c', 'd'}));
}

TEST(FloatField, TypesMatchExactly) {
  EXPECT_TRUE(find_float_field_type("BF16"));
  // Lookup is exact and case-sensitive: lower case, an unlisted width, another spelling, a
  // trailing space and the empty name all find nothing.
  for (const char* name : {"bf16", "F64", "FP16", "F16 ", ""}) EXPECT_FALSE(find_float_field_type(name)) << name;
}

// Values that must pass bit for bit: zeros, subnormals, infinities, NaN payloads, extremes.
// The first is a normal number: under ANS a stream of nothing but zero exponents codes to no
// words at all, and a float field needs a non-empty exponent stream.
Bytes special_values(std::string_view dtype, std::size_t n, std::uint64_t seed) {
  // Seeded, so a given seed always yields the same values and any failure can be reproduced.
  std::mt19937_64 rng(seed);
  Bytes out;
  if (dtype == "F32") {
    const std::uint32_t specials[] = {0x3F800000, 0x80000000, 0x00000001, 0x807FFFFF, 0x7F800000,
                                      0xFF800000, 0x7FC00001, 0xFFBFFFFF, 0x7F7FFFFF, 0x00000000};
    for (std::size_t i = 0; i < n; ++i) {
      // Past the ten fixed patterns the F32 values are plain random words, with no skew toward any
      // exponent.
      const std::uint32_t v = i < std::size(specials) ? specials[i] : static_cast<std::uint32_t>(rng());
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
  } else {
    const std::uint16_t f16[] = {0x3C00, 0x8000, 0x0001, 0x83FF, 0x7C00, 0xFC00, 0x7E01, 0xFD55, 0x7BFF, 0x0000};
    const std::uint16_t bf16[] = {0x3F80, 0x8000, 0x0001, 0x807F, 0x7F80, 0xFF80, 0x7FC1, 0xFF81, 0x7F7F, 0x0000};
    // Any dtype other than F16 takes the BF16 table, so only F16 and BF16 are meaningful in this
    // branch.
    const std::uint16_t* specials = dtype == "F16" ? f16 : bf16;
    for (std::size_t i = 0; i < n; ++i) {
      // Random values near 1.0 make a skewed exponent stream, as real weights do.
      std::uint16_t v = static_cast<std::uint16_t>(rng());
      // Two values in three keep only their sign and low eight bits under a fixed high pattern per
      // type, which pins the exponent to one or two values and skews the stream.
      if (i % 3 != 0) v = static_cast<std::uint16_t>((dtype == "F16" ? 0x3800 : 0x3F00) | (v & 0x80FF));
      // The first ten slots are always overwritten with the specials, so n below ten takes only a
      // prefix of them and the first value is always the normal number the comment above calls
      // for.
      if (i < 10) v = specials[i];
      out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    }
  }
  return out;
}

TEST(FloatField, RoundTripsEveryTypeFamilyAndResidualCodec) {
  for (const char* dtype : {"F16", "BF16", "F32"}) {
    for (const char* family : {"ans", "range"}) {
      for (const char* residual : {"raw", "zstd", "grouped-zstd"}) {
        // Grouped residuals are only accepted for BF16 (see the grouped messages in EveryMessage),
        // so the other dtypes skip that codec.
        if (std::string_view(residual) == "grouped-zstd" && std::string_view(dtype) != "BF16") continue;
        // For F16, counts 1, 2 and 3 end in a partly filled residual byte (11, 22 and 33 bits); 11
        // and 12 add one or two random values after the ten specials; 4097 makes a long, skewed
        // stream.
        for (std::size_t n : {1u, 2u, 3u, 11u, 12u, 4097u}) {
          // The seed follows from n, for example n = 11 uses seed 348.
          const Bytes values = special_values(dtype, n, n * 31 + 7);
          const EncodedRecord encoded = encode_float_field(values, dtype, family, residual);
          auto result = decode(encoded);
          ASSERT_TRUE(result.ok()) << dtype << "/" << family << "/" << residual << " n=" << n << ": "
                                   << outcome(result);
          EXPECT_EQ(result.value(), values) << dtype << "/" << family << "/" << residual << " n=" << n;
        }
      }
    }
  }
}

TEST(FloatField, EveryMessage) {
  const Bytes f16_values = le16({0xC000, 0x3FFF, 0x3C00});  // n = 3: 5 residual bytes, 6 output bytes
  const EncodedRecord f16 = encode_float_field(f16_values, "F16", "ans", "raw");
  const EncodedRecord f32 = encode_float_field(le32({0x3FC00000, 0xBFC00000}), "F32", "range", "zstd");
  const EncodedRecord bf16 = encode_float_field(le16({0x3F80, 0xC020, 0x4000}), "BF16", "ans", "grouped-zstd");
  // Read before any edit so the lambda below can cut the payload back to the exponent stream
  // alone; none of the edits that use it changes exponent_bytes.
  const std::uint64_t f16_exponent_bytes = *f16.details.exponent_bytes;
  // Each case edits one field of a valid record and expects the first message the decoder reports;
  // elements and residual_raw_bytes accept up to 16777216 and refuse 16777217, while
  // exponent_bytes is bounded by the payload size.
  expect_messages({
      {"elements missing", edited(f16, [](auto& r) { r.details.elements.reset(); }), "missing integer elements"},
      {"elements above limit", edited(f16, [](auto& r) { r.details.elements = 16777217; }),
       "elements exceeds the safety limit"},
      {"elements 0", edited(f16, [](auto& r) { r.details.elements = 0; }), "float-field record has no elements"},
      {"exponent_bytes missing", edited(f16, [](auto& r) { r.details.exponent_bytes.reset(); }),
       "missing integer exponent_bytes"},
      {"exponent_bytes beyond payload", edited(f16, [](auto& r) { r.details.exponent_bytes = r.payload.size() + 1; }),
       "exponent_bytes exceeds the safety limit"},
      {"exponent_bytes 0", edited(f16, [](auto& r) { r.details.exponent_bytes = 0; }),
       "float-field exponent extent is invalid"},
      {"alphabet missing", edited(f16, [](auto& r) { r.details.alphabet.reset(); }), "missing integer alphabet"},
      {"alphabet 257", edited(f16, [](auto& r) { r.details.alphabet = 257; }), "alphabet exceeds the safety limit"},
      {"residual_bits missing", edited(f16, [](auto& r) { r.details.residual_bits.reset(); }),
       "missing integer residual_bits"},
      {"residual_bits 25", edited(f16, [](auto& r) { r.details.residual_bits = 25; }),
       "residual_bits exceeds the safety limit"},
      {"residual_raw_bytes missing", edited(f16, [](auto& r) { r.details.residual_raw_bytes.reset(); }),
       "missing integer residual_raw_bytes"},
      {"residual_raw_bytes above limit", edited(f16, [](auto& r) { r.details.residual_raw_bytes = 16777217; }),
       "residual_raw_bytes exceeds the safety limit"},
      {"dtype lower case", edited(f16, [](auto& r) { r.dtype = "f16"; }),
       "float-field record uses an unsupported dtype"},
      {"dtype F64", edited(f16, [](auto& r) { r.dtype = "F64"; }), "float-field record uses an unsupported dtype"},
      {"dtype FP16", edited(f16, [](auto& r) { r.dtype = "FP16"; }), "float-field record uses an unsupported dtype"},
      {"F16 alphabet 256", edited(f16, [](auto& r) { r.details.alphabet = 256; }),
       "float-field record dimensions are inconsistent"},
      {"F16 residual_bits 16", edited(f16, [](auto& r) { r.details.residual_bits = 16; }),
       "float-field record dimensions are inconsistent"},
      {"F16 n=3 residual_raw_bytes 6", edited(f16, [](auto& r) { r.details.residual_raw_bytes = 6; }),
       "float-field record dimensions are inconsistent"},
      {"F32 n=2 size 6", edited(f32, [](auto& r) { r.size = 6; }), "float-field record dimensions are inconsistent"},
      {"exponent stream bad", edited(f16, [](auto& r) { r.details.codebook.clear(); }),
       "empty range codebook codebook"},
      {"exponent stream error before missing residual codec",
       edited(f16,
              [](auto& r) {
                // This codebook is reported even though residual_codec is also removed, which
                // shows the exponent stream is decoded before residual_codec is read.
                r.details.codebook = {{2, 0}};
                r.details.residual_codec.reset();
              }),
       "non-canonical range codebook codebook"},
      {"residual_codec missing", edited(f16, [](auto& r) { r.details.residual_codec.reset(); }),
       "missing string residual_codec"},
      {"grouped for F16", edited(f16, [](auto& r) { r.details.residual_codec = "grouped-zstd"; }),
       "grouped float-field residual is only valid for BF16"},
      {"grouped for F32", edited(f32, [](auto& r) { r.details.residual_codec = "grouped-zstd"; }),
       "grouped float-field residual is only valid for BF16"},
      {"residual codec in upper case", edited(f16, [](auto& r) { r.details.residual_codec = "RAW"; }),
       "float-field record uses an unknown residual codec"},
      {"raw residual one short", edited(f16, [](auto& r) { r.payload.pop_back(); }),
       "raw float-field residual has the wrong size"},
      {"exponent stream fills the payload, raw",
       edited(f16, [f16_exponent_bytes](auto& r) { r.payload.resize(f16_exponent_bytes); }),
       "raw float-field residual has the wrong size"},
      {"exponent stream fills the payload, zstd",
       edited(f32, [](auto& r) { r.payload.resize(*r.details.exponent_bytes); }), "zstd restored an unexpected size"},
      {"grouped residual not zstd",
       edited(bf16,
              [](auto& r) {
                // Keeps the exponent stream and replaces the residual with 12 bytes that are not a
                // zstd frame, so only the zstd step can fail.
                r.payload.resize(*r.details.exponent_bytes);
                r.payload.insert(r.payload.end(), 12, 0xEE);
              }),
       "zstd decode failed: *"},
  });
}

TEST(FloatField, FamiliesDifferOnlyInTheExponentStream) {
  const Bytes values = special_values("BF16", 100, 3);
  const EncodedRecord ans = encode_float_field(values, "BF16", "ans", "zstd");
  EncodedRecord renamed = ans;
  // Only the codec name changes; payload and details stay the same, so the family alone decides
  // how the exponent stream is read.
  renamed.codec = "float-field-range-v1";
  EXPECT_NE(outcome(decode(renamed)), "<ok>");  // an ANS exponent stream is not a range stream
  // The untouched record still restores, so the failure above comes from the rename and nothing
  // else.
  EXPECT_EQ(decode(ans).value(), values);
}

}  // namespace
}  // namespace vorlune::restorer
