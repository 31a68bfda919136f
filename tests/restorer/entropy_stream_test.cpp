// Entropy streams: the bit-exact model, the two decoders' golden streams, every message, and
// random round trips against the test writers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/restorer/entropy_writer.h"
#include "restorer/codecs/entropy_stream.h"

namespace vorlune::restorer {
namespace {

using testing::entropy_encode;

// Builds the ANS model and keeps only cdf[0..n]. A failed build records a test failure and returns
// an empty table, so the comparison fails instead of reading a missing value.
std::vector<std::uint32_t> cdf_of(const Codebook& codebook, std::uint64_t n) {
  auto model = build_entropy_model(EntropyFamily::ans, codebook, "codebook", n);
  EXPECT_TRUE(model.ok()) << model.error().message();
  if (!model.ok()) return {};
  return {model.value().cdf.begin(), model.value().cdf.begin() + n + 1};
}

// A success maps to "<ok>", so comparing it with an expected message shows up as a mismatch.
std::string error_of(const Result<Bytes>& result) { return result.ok() ? "<ok>" : result.error().message(); }

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Two equal weights, which split the cdf at 8388608 out of 16777216.
const Codebook kFair2{{0, 1}, {1, 1}};

TEST(EntropyModel, CumulativeTablesAreBuiltInBinary32) {
  // Exact arithmetic would give 8,388,608 for cdf[2]: the single-precision rounding is the format.
  EXPECT_EQ(cdf_of({{0, 1}, {1, 2}, {2, 3}}, 3), (std::vector<std::uint32_t>{0, 2796203, 8388609, 16777216}));
  EXPECT_EQ(cdf_of(kFair2, 2), (std::vector<std::uint32_t>{0, 8388608, 16777216}));
  // Symbols 0, 2 and 3 are not listed, and each gets width 1. Symbol 1 takes the remaining
  // 16777216 - 3 = 16777213, which is why cdf[2] = 1 + 16777213.
  EXPECT_EQ(cdf_of({{1, 3}}, 4), (std::vector<std::uint32_t>{0, 1, 16777214, 16777215, 16777216}));
}

TEST(EntropyModel, CountsAboveTwoToTheTwentyFourAreRoundedLikeTheWriter) {
  // 2^24 + 1 rounds to 2^24 in binary32, so the two weights are equal.
  EXPECT_EQ(cdf_of({{0, (1u << 24) + 1}, {1, 1u << 24}}, 2), (std::vector<std::uint32_t>{0, 8388608, 16777216}));
}

TEST(EntropyModel, LastSymbolCanRoundToZeroProbability) {
  // The last symbol's weight does not change the binary32 sum and scale x c rounds up to the
  // whole range, so its interval is empty.
  EXPECT_EQ(cdf_of({{0, 17283361}, {1, 1}}, 2), (std::vector<std::uint32_t>{0, 16777216, 16777216}));
}

// ans_encode from state 0 with symbol 1 gives state cdf[1] = 0x00800000, emitted as one
// little-endian word. The range stream holds the point 2^63, high word first, which lies inside
// symbol 1's interval that starts at (2^40 - 1) x 8388608.
TEST(EntropyDecode, OneSymbolGoldenStreams) {
  auto ans = entropy_decode("nibble-ans-v1", bytes({0x00, 0x00, 0x80, 0x00}), kFair2, "codebook", 2, 1);
  ASSERT_TRUE(ans.ok()) << error_of(ans);
  EXPECT_EQ(ans.value(), bytes({1}));
  auto range = entropy_decode("nibble-range-v1", bytes({0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}), kFair2, "codebook", 2, 1);
  ASSERT_TRUE(range.ok()) << error_of(range);
  EXPECT_EQ(range.value(), bytes({1}));
}

// A codec name only has to contain the family marker. Under ANS an all-zero output matches the
// writer, which codes runs of symbol 0 to nothing, while range_encode would still emit two words.
TEST(EntropyDecode, EmptyStreamDecodesToZeros) {
  for (const char* codec : {"x-ans-", "x-range-"}) {
    auto five = entropy_decode(codec, {}, kFair2, "codebook", 2, 5);
    ASSERT_TRUE(five.ok()) << codec << ": " << error_of(five);
    EXPECT_EQ(five.value(), Bytes(5, 0));
    auto none = entropy_decode(codec, {}, kFair2, "codebook", 2, 0);
    ASSERT_TRUE(none.ok()) << codec;
    EXPECT_TRUE(none.value().empty());
  }
}

// With no symbols, one or two range words pass, but three are rejected, as the case list below
// shows.
TEST(EntropyDecode, RangeStreamOfOneOrTwoWordsWithoutSymbolsIsAccepted) {
  EXPECT_TRUE(entropy_decode("r-range-", bytes({1, 2, 3, 4}), kFair2, "codebook", 2, 0).ok());
  EXPECT_TRUE(entropy_decode("r-range-", bytes({1, 2, 3, 4, 5, 6, 7, 8}), kFair2, "codebook", 2, 0).ok());
}

// message is the exact text that error_of must return, and alphabet and count go to entropy_decode
// unchanged.
struct ErrorCase {
  const char* name;
  std::string codec;
  Bytes stream;
  Codebook codebook;
  std::uint64_t alphabet;
  std::uint64_t count;
  std::string message;
};

// Several cases pin down the order of the checks: alignment before the codebook, the symbol limit
// before ordering, and the model before the state. The alphabet check accepts 1 to 256 and rejects
// 0 and 257.
TEST(EntropyDecode, EveryMessage) {
  // Three 32-bit words.
  const Bytes twelve(12, 1);
  const std::vector<ErrorCase> cases = {
      {"no family", "nibble-zstd", {}, kFair2, 2, 1, "unsupported entropy codec nibble-zstd"},
      {"family in other case", "x-ANS-v1", {}, kFair2, 2, 1, "unsupported entropy codec x-ANS-v1"},
      {"ans unaligned", "a-ans-", Bytes(6, 1), kFair2, 2, 1, "ANS payload is not aligned to 32-bit words"},
      {"range unaligned", "a-range-", Bytes(6, 1), kFair2, 2, 1, "range payload is not aligned to 32-bit words"},
      {"alignment before codebook", "a-range-", Bytes(3, 1), {}, 0, 1, "range payload is not aligned to 32-bit words"},
      {"alphabet 0", "a-ans-", {}, kFair2, 0, 1, "range alphabet is outside the safety limit"},
      {"alphabet 257 ans", "a-ans-", {}, kFair2, 257, 1, "range alphabet is outside the safety limit"},
      {"alphabet 257 range", "a-range-", {}, kFair2, 257, 1, "range alphabet is outside the safety limit"},
      {"empty codebook", "a-ans-", {}, {}, 2, 1, "empty range codebook anchor_codebook"},
      {"symbol above alphabet", "a-ans-", {}, {{16, 1}}, 16, 1, "codebook symbol exceeds the safety limit"},
      {"repeated symbol", "a-ans-", {}, {{3, 5}, {3, 7}}, 8, 1, "non-canonical range codebook anchor_codebook"},
      {"decreasing symbol", "a-range-", {}, {{2, 1}, {1, 1}}, 8, 1, "non-canonical range codebook anchor_codebook"},
      {"zero count first", "a-ans-", {}, {{0, 0}}, 8, 1, "non-canonical range codebook anchor_codebook"},
      {"zero count later", "a-ans-", {}, {{0, 1}, {1, 0}}, 8, 1, "non-canonical range codebook anchor_codebook"},
      {"symbol check before order", "a-ans-", {}, {{3, 1}, {9, 1}}, 8, 1, "codebook symbol exceeds the safety limit"},
      {"one-symbol model ans", "a-ans-", {}, {{0, 5}}, 1, 1, "ANS probability model is invalid"},
      {"one-symbol model range", "a-range-", {}, {{0, 5}}, 1, 1, "range probability model is invalid"},
      {"zero last word", "a-ans-", bytes({1, 0, 0, 0, 0, 0, 0, 0}), kFair2, 2, 1, "ANS compressed state is invalid"},
      {"model before state", "a-ans-", bytes({0, 0, 0, 0}), {{0, 5}}, 1, 1, "ANS probability model is invalid"},
      {"ans words without symbols", "a-ans-", bytes({1, 0, 0, 0}), kFair2, 2, 0,
       "ANS payload has trailing or inconsistent state"},
      {"ans zero word without symbols", "a-ans-", bytes({0, 0, 0, 0}), kFair2, 2, 0, "ANS compressed state is invalid"},
      {"ans state left over", "a-ans-", bytes({0, 0, 0x80, 0x01}), kFair2, 2, 1,
       "ANS payload has trailing or inconsistent state"},
      {"range all ones", "a-range-", Bytes(8, 0xFF), kFair2, 2, 1, "range decode failed: Frontend(InvalidData)"},
      {"range three words without symbols", "a-range-", twelve, kFair2, 2, 0,
       "range payload has trailing or inconsistent state"},
      {"range trailing word", "a-range-", bytes({0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), kFair2, 2, 1,
       "range payload has trailing or inconsistent state"},
      {"range point far from lower", "a-range-", bytes({0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}), kFair2, 2, 1,
       "range payload has trailing or inconsistent state"},
  };
  // Each case uses the codebook name "anchor_codebook", which is the name the codebook messages
  // show.
  for (const ErrorCase& c : cases) {
    auto result = entropy_decode(c.codec, c.stream, c.codebook, "anchor_codebook", c.alphabet, c.count);
    EXPECT_EQ(error_of(result), c.message) << c.name;
  }
}

TEST(EntropyDecode, AnsIsChosenWhenBothFamiliesAreNamed) {
  // The ANS golden stream decodes only under ANS.
  auto result = entropy_decode("x-range-ans-", bytes({0x00, 0x00, 0x80, 0x00}), kFair2, "codebook", 2, 1);
  ASSERT_TRUE(result.ok()) << error_of(result);
  EXPECT_EQ(result.value(), bytes({1}));
}

// Symbols drawn from a codebook's own distribution (never a symbol of zero probability).
Bytes draw(std::mt19937_64& rng, const EntropyModel& model, std::size_t count) {
  Bytes out(count);
  // A uniform quantile over the whole cdf range lands in each symbol's interval in proportion to
  // its width, so symbols of zero width are never drawn.
  std::uniform_int_distribution<std::uint32_t> quantile(0, kProbabilityTotal - 1);
  for (auto& s : out) s = static_cast<std::uint8_t>(lookup_symbol(model, quantile(rng)));
  return out;
}

TEST(EntropyRoundTrip, RandomAlphabetsAndCodebooks) {
  // A fixed seed makes any failing trial reproducible by its number.
  std::mt19937_64 rng(20261213);
  for (int trial = 0; trial < 300; ++trial) {
    // The alphabet runs from 2 to 256 symbols.
    const std::uint64_t n = 2 + rng() % 255;
    Codebook codebook;
    // Shape 0 uses counts from 1 to 1000. Shape 1 has one dominant symbol, shape 2 has counts
    // above 2^24 that binary32 must round, and shape 3 uses powers of two up to 2^49.
    const int shape = trial % 4;
    for (std::uint64_t s = 0; s < n; ++s) {
      // Roughly one symbol in three is left unlisted, but the last symbol is always kept when
      // nothing has been listed, so the codebook is never empty.
      if (rng() % 3 == 0 && !(s + 1 == n && codebook.empty())) continue;  // unlisted: smallest probability
      std::uint64_t count = 1 + rng() % 1000;
      if (shape == 1) count = s == 0 ? (std::uint64_t{1} << 30) + rng() % 1000 : 1 + rng() % 3;  // skewed
      if (shape == 2) count = (std::uint64_t{1} << 24) + rng() % (std::uint64_t{1} << 34);       // above 2^24
      if (shape == 3) count = std::uint64_t{1} << (rng() % 50);
      codebook.push_back({s, count});
    }
    for (const char* codec : {"nibble-ans-v1", "nibble-range-v1"}) {
      auto family = entropy_family(codec);
      auto model = build_entropy_model(family.value(), codebook, "codebook", n);
      ASSERT_TRUE(model.ok()) << model.error().message();
      // The count can be 0, which also covers empty streams.
      const std::size_t count = rng() % 3000;
      Bytes symbols = draw(rng, model.value(), count);
      // Now and then force the rarest codable symbols in, to stress tiny intervals.
      for (std::size_t i = 0; i < count; i += 97) {
        const std::uint32_t s = static_cast<std::uint32_t>(rng() % n);
        // A symbol with an empty interval is skipped, because check_codable would throw on it.
        if (model.value().cdf[s + 1] > model.value().cdf[s]) symbols[i] = static_cast<std::uint8_t>(s);
      }
      const Bytes stream = entropy_encode(codec, symbols, codebook, n);
      auto decoded = entropy_decode(codec, stream, codebook, "codebook", n, count);
      ASSERT_TRUE(decoded.ok()) << codec << " trial " << trial << ": " << error_of(decoded);
      ASSERT_EQ(decoded.value(), symbols) << codec << " trial " << trial;
    }
  }
}

// This is the codebook from LastSymbolCanRoundToZeroProbability: symbol 1 has an empty interval,
// so the writer refuses it while zeros still round-trip.
TEST(EntropyRoundTrip, SymbolWhoseProbabilityRoundsToZeroIsSkippedByBothSides) {
  const Codebook codebook{{0, 17283361}, {1, 1}};
  for (const char* codec : {"a-ans-v1", "a-range-v1"}) {
    const Bytes symbols(500, 0);
    EXPECT_THROW(entropy_encode(codec, Bytes{1}, codebook, 2), std::invalid_argument);
    const Bytes stream = entropy_encode(codec, symbols, codebook, 2);
    auto decoded = entropy_decode(codec, stream, codebook, "codebook", 2, symbols.size());
    ASSERT_TRUE(decoded.ok()) << error_of(decoded);
    EXPECT_EQ(decoded.value(), symbols);
  }
}

TEST(EntropyRoundTrip, LongSkewedStreamsPropagateRangeCarries) {
  // Long runs of the likeliest symbol push lower towards 2^64 and force carries.
  std::mt19937_64 rng(7);
  // With an alphabet of 256, the 254 unlisted symbols only widen the table, and symbol 255 takes
  // nearly the whole range.
  const Codebook codebook{{0, 1}, {255, 1000000}};
  Bytes symbols(200000, 255);
  for (auto& s : symbols) {
    // About one symbol in 5000 becomes the rare symbol 0.
    if (rng() % 5000 == 0) s = 0;
  }
  for (const char* codec : {"a-ans-v1", "a-range-v1"}) {
    const Bytes stream = entropy_encode(codec, symbols, codebook, 256);
    auto decoded = entropy_decode(codec, stream, codebook, "codebook", 256, symbols.size());
    ASSERT_TRUE(decoded.ok()) << codec << ": " << error_of(decoded);
    EXPECT_EQ(decoded.value(), symbols);
  }
}

}  // namespace
}  // namespace vorlune::restorer
