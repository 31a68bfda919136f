// The entropy decoders against a plain reference: one binary search per symbol over the
// cumulative table and the coder steps written out as plainly as possible. Both must agree on
// every stream - valid, damaged or random - in the bytes decoded and in the message of a failure,
// whichever lookup the decoder picks for the stream's length and whatever the model's shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "restorer/codecs/entropy_stream.h"
#include "tests/restorer/entropy_writer.h"

namespace vorlune::restorer {
namespace {

// Returns the largest index below model.alphabet whose cdf entry is at most the quantile, halving
// [lo, hi) each round. With cdf = 0, 1, 16777214, 16777215, 16777216 and quantile 5: mid 2
// (16777214 > 5) sets hi = 2, mid 1 (1 <= 5) sets lo = 1, so symbol 1.
std::uint32_t reference_symbol(const EntropyModel& model, std::uint32_t quantile) {
  std::uint32_t lo = 0;
  std::uint32_t hi = model.alphabet;
  while (hi - lo > 1) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (model.cdf[mid] <= quantile) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Packs each four bytes little-endian into a word, so bytes 01 02 03 04 give 0x04030201; a tail of
// one to three bytes past the last full word is dropped.
std::vector<std::uint32_t> reference_words(ByteView stream) {
  std::vector<std::uint32_t> words(stream.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (int k = 0; k < 4; ++k) words[i] |= std::uint32_t{stream[4 * i + k]} << (8 * k);
  }
  return words;
}

// Takes the starting state from the end of the stream: a lone word is the whole state, otherwise
// the last word is the high half and the one before it the low half. The remaining words are
// refilled from the back, and the final state must be exactly 0.
Result<Bytes> reference_ans(const EntropyModel& model, const std::vector<std::uint32_t>& words, std::uint64_t count) {
  std::uint64_t state = 0;
  std::vector<std::uint32_t> bulk;
  if (!words.empty()) {
    // A zero last word is rejected before any symbol is decoded.
    if (words.back() == 0) return Error("ANS compressed state is invalid");
    if (words.size() == 1) {
      state = words[0];
    } else {
      state = std::uint64_t{words[words.size() - 1]} << 32 | words[words.size() - 2];
      bulk.assign(words.begin(), words.end() - 2);
    }
  }
  Bytes out;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The low 24 bits are the quantile, as the model's total is 2^24.
    const std::uint64_t q = state % (1u << 24);
    const std::uint32_t s = reference_symbol(model, static_cast<std::uint32_t>(q));
    // Example: with cdf[1] = 1 and width 1, the state 5 * 2^24 + 1 gives quantile 1, symbol 1 and
    // new state 5 * 1 + (1 - 1) = 5.
    state = (state >> 24) * (model.cdf[s + 1] - model.cdf[s]) + (q - model.cdf[s]);
    // One word is pulled in whenever the state falls below 2^32, while any bulk word is left.
    if (state < (std::uint64_t{1} << 32) && !bulk.empty()) {
      state = state << 32 | bulk.back();
      bulk.pop_back();
    }
    out.push_back(static_cast<std::uint8_t>(s));
  }
  if (state != 0) return Error("ANS payload has trailing or inconsistent state");
  return out;
}

// Reads the point from the front of the stream, first word as the high half, and narrows lower and
// range by one interval per symbol. position counts the words consumed, and every word must be
// used by the end.
Result<Bytes> reference_range(const EntropyModel& model, const std::vector<std::uint32_t>& words, std::uint64_t count) {
  std::uint64_t lower = 0;
  std::uint64_t range = ~std::uint64_t{0};
  std::uint64_t point = 0;
  std::size_t position = 0;
  // A single word fills only the high half of the point, leaving the low half zero.
  if (words.size() == 1) point = std::uint64_t{words[0]} << 32, position = 1;
  if (words.size() >= 2) point = std::uint64_t{words[0]} << 32 | words[1], position = 2;
  Bytes out;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t scale = range >> 24;
    // The quotient is the quantile. On the first step lower is 0 and scale is 2^40 - 1, so the
    // point scale * cdf[1] gives q = 1.
    const std::uint64_t q = (point - lower) / scale;
    // A quotient of 2^24 or more means the point lies past the top interval; the point scale *
    // 2^24 gives exactly 2^24.
    if (q >= (1u << 24)) return Error("range decode failed: Frontend(InvalidData)");
    const std::uint32_t s = reference_symbol(model, static_cast<std::uint32_t>(q));
    lower += scale * model.cdf[s];
    range = scale * (model.cdf[s + 1] - model.cdf[s]);
    // All three values shift together, so point - lower keeps its meaning under the unsigned wrap.
    // Once the words run out, zeros come in.
    if (range < (std::uint64_t{1} << 32)) {
      range <<= 32;
      lower <<= 32;
      point <<= 32;
      if (position < words.size()) point |= words[position++];
    }
    out.push_back(static_cast<std::uint8_t>(s));
  }
  // Accepted when no word is left unread and either the range is still the full width or the point
  // sits less than 2^33 - 1 above lower.
  if (position != words.size() || !(range == ~std::uint64_t{0} || point - lower < (std::uint64_t{1} << 33) - 1)) {
    return Error("range payload has trailing or inconsistent state");
  }
  return out;
}

// The model checks are not what is compared here; the reference takes the model as built.
Result<Bytes> reference_decode(const std::string& codec, ByteView stream, const Codebook& codebook,
                               std::uint64_t alphabet, std::uint64_t count) {
  // Any codec without "-ans-" in its name is decoded as range.
  const bool ans = codec.find("-ans-") != std::string::npos;
  // Uses the same model builder as the decoder, so a model error is returned as is and not
  // compared on its own.
  auto model = build_entropy_model(ans ? EntropyFamily::ans : EntropyFamily::range, codebook, "codebook", alphabet);
  if (!model) return model.error();
  const std::vector<std::uint32_t> words = reference_words(stream);
  return ans ? reference_ans(model.value(), words, count) : reference_range(model.value(), words, count);
}

// Reduces a result to one string, so a single comparison checks both success and the exact failure
// message.
std::string outcome(const Result<Bytes>& result) {
  if (!result) return "error: " + result.error().message();
  return "ok, " + std::to_string(result.value().size()) + " symbols";
}

// Codebook shapes; every count lies in 1 .. 2^24 but for the rounding row.
enum class Shape { flat, geometric, one_dominant, few_listed, only_first, only_last, huge_counts };

// Lists only the symbols with nonzero counts, as {symbol, count}. All cases share one rng, so a
// change to its draws here shifts every later case.
Codebook make_codebook(Shape shape, std::uint64_t n, std::mt19937_64& rng) {
  Codebook codebook;
  for (std::uint64_t s = 0; s < n; ++s) {
    std::uint64_t count = 0;
    switch (shape) {
      case Shape::flat:
        count = 1000;
        break;
      case Shape::geometric:
        // Halves from 2^24 down: s = 0 gives 2^24, s = 3 gives 2^21, and s = 24 or more gives 1.
        count = std::max<std::uint64_t>(1, (std::uint64_t{1} << 24) >> std::min<std::uint64_t>(s, 24));
        break;
      case Shape::one_dominant:
        count = s == n / 2 ? (std::uint64_t{1} << 24) : 1 + rng() % 3;
        break;
      case Shape::few_listed:
        // About one symbol in eight is listed; a listed symbol takes a second draw.
        count = rng() % 8 == 0 ? 1 + rng() % (std::uint64_t{1} << 24) : 0;
        break;
      case Shape::only_first:
        count = s == 0 ? 1 + rng() % (std::uint64_t{1} << 24) : 0;
        break;
      case Shape::only_last:
        count = s + 1 == n ? 1 + rng() % (std::uint64_t{1} << 24) : 0;
        break;
      case Shape::huge_counts:
        count = (std::uint64_t{1} << 24) + rng() % (std::uint64_t{1} << 40);
        break;
    }
    if (count != 0) codebook.push_back({s, count});
  }
  // Keeps the codebook from being empty, for example when few_listed lists none of 16 symbols.
  if (codebook.empty()) codebook.push_back({0, 1});
  return codebook;
}

// Symbols drawn from the model itself, so that every one of them can be coded.
Bytes draw_symbols(const EntropyModel& model, std::size_t count, std::mt19937_64& rng) {
  // A uniform quantile picks each symbol in proportion to its interval width.
  Bytes out(count);
  for (auto& s : out)
    s = static_cast<std::uint8_t>(reference_symbol(model, static_cast<std::uint32_t>(rng() % (1u << 24))));
  return out;
}

// Every stream of one case: the valid coding, the same with one word changed, and random words.
std::vector<Bytes> streams_for(const std::string& codec, const Bytes& symbols, const Codebook& codebook,
                               std::uint64_t n, std::mt19937_64& rng) {
  const Bytes valid = testing::entropy_encode(codec, symbols, codebook, n);
  Bytes damaged = valid;
  // XOR with a value in 1..255 always changes the byte; an empty coding is left as it is.
  if (!damaged.empty()) damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
  // Between 0 and 63 random words.
  Bytes random(4 * (rng() % 64));
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  return {valid, damaged, random};
}

struct ModelCase {
  const char* name;
  Shape shape;
  std::vector<std::uint64_t> alphabets;
};

TEST(EntropyReference, DecodersMatchThePlainSearchOnEveryStream) {
  const std::vector<ModelCase> cases = {
      {"flat", Shape::flat, {2, 3, 16, 17, 100, 255, 256}},
      {"geometric", Shape::geometric, {2, 16, 32, 256}},
      {"one dominant symbol", Shape::one_dominant, {3, 16, 256}},
      {"few listed, many thin intervals", Shape::few_listed, {16, 200, 256}},
      {"only the first listed: thin intervals packed at the top", Shape::only_first, {2, 16, 256}},
      {"only the last listed: thin intervals packed at the bottom", Shape::only_last, {2, 16, 256}},
      {"counts above 2^24 rounded in binary32", Shape::huge_counts, {2, 16, 256}},
  };
  // Around the length where the decoder switches from the plain search to its table.
  const std::vector<std::size_t> counts = {0, 1, 7, 2047, 2048, 2049, 30000};
  std::mt19937_64 rng(424242);
  for (const ModelCase& c : cases) {
    for (std::uint64_t n : c.alphabets) {
      const Codebook codebook = make_codebook(c.shape, n, rng);
      // The ANS model is built only to draw the symbols; both codecs then code the same symbols.
      auto model = build_entropy_model(EntropyFamily::ans, codebook, "codebook", n);
      ASSERT_TRUE(model.ok()) << c.name << ": " << model.error().message();
      for (std::size_t count : counts) {
        const Bytes symbols = draw_symbols(model.value(), count, rng);
        for (const std::string codec : {"nibble-ans-v1", "nibble-range-v1"}) {
          SCOPED_TRACE(std::string(c.name) + ", n " + std::to_string(n) + ", " + std::to_string(count) + " symbols, " +
                       codec);
          // The first stream from streams_for is the valid coding.
          int valid = 0;
          for (const Bytes& stream : streams_for(codec, symbols, codebook, n, rng)) {
            const Result<Bytes> expected = reference_decode(codec, stream, codebook, n, count);
            const Result<Bytes> decoded = entropy_decode(codec, stream, codebook, "codebook", n, count);
            // Outcomes are compared first, so a failure must give the reference's message; bytes
            // are compared only on success.
            ASSERT_EQ(outcome(decoded), outcome(expected));
            if (expected) {
              ASSERT_EQ(decoded.value(), expected.value());
            }
            if (valid++ == 0) {
              ASSERT_TRUE(expected.ok()) << "control: the valid coding decodes";
            }
          }
        }
      }
    }
  }
}

// The range step's division at its edges, where a quotient one off picks the neighbouring
// symbol. A stream of two words decodes its first symbol with lower = 0 and
// scale = (2^64 - 1) >> 24, so the point is the quantile times the scale; a single symbol then
// ends the stream, accepted only when the point lay within 2^33 - 1 of its interval's low end.
// The longer streams run on from the same first step through the table lookup.
TEST(EntropyReference, RangeDivisionAtTheIntervalEdges) {
  // cdf = 0, 1, 16777214, 16777215, 16777216: intervals one quantile wide at both ends.
  const Codebook codebook = {{1, 3}};
  auto model = build_entropy_model(EntropyFamily::range, codebook, "codebook", 4);
  ASSERT_TRUE(model.ok());
  // (2^64 - 1) >> 24 = 2^40 - 1.
  const std::uint64_t scale = ~std::uint64_t{0} >> 24;
  const auto& cdf = model.value().cdf;
  const std::string trailing = "error: range payload has trailing or inconsistent state";
  struct Row {
    const char* name;
    std::uint64_t point;
    std::string outcome;  // of one symbol
    int symbol;           // -1 when it fails
  };
  // Traced: "one below symbol 1" has the point 2^40 - 2, quotient 0, so symbol 0 with range 2^40 -
  // 1. Then point - lower = 2^40 - 2 is not below 2^33 - 1, so the stream is rejected. The
  // control's point - lower is 0.
  const std::vector<Row> rows = {
      {"control: the low end of symbol 1", scale * cdf[1], "ok, 1 symbols", 1},
      {"the point 0: symbol 0", 0, "ok, 1 symbols", 0},
      {"one below symbol 1: symbol 0, its whole width left over", scale * cdf[1] - 1, trailing, -1},
      {"the low end of the last symbol", scale * cdf[3], "ok, 1 symbols", 3},
      {"one below the last symbol", scale * cdf[3] - 1, trailing, -1},
      {"the last quantile's high end", scale * kProbabilityTotal - 1, trailing, -1},
      {"a quantile of 2^24", scale * kProbabilityTotal, "error: range decode failed: Frontend(InvalidData)", -1},
      {"the largest point", ~std::uint64_t{0}, "error: range decode failed: Frontend(InvalidData)", -1},
  };
  for (const Row& row : rows) {
    Bytes stream;
    // High word first, each little-endian, matching how reference_range takes words[0] as the high
    // half.
    for (const std::uint64_t word : {row.point >> 32, row.point & 0xFFFFFFFF}) {
      for (int k = 0; k < 4; ++k) stream.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
    }
    // The 3000-symbol run is checked only against the reference; the rows' outcomes hold for one
    // symbol.
    for (const std::uint64_t count : {std::uint64_t{1}, std::uint64_t{3000}}) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(count) + " symbols");
      const Result<Bytes> decoded = entropy_decode("nibble-range-v1", stream, codebook, "codebook", 4, count);
      ASSERT_EQ(outcome(decoded), outcome(reference_decode("nibble-range-v1", stream, codebook, 4, count)));
      if (count != 1) continue;
      ASSERT_EQ(outcome(decoded), row.outcome);
      if (row.symbol >= 0) {
        ASSERT_EQ(decoded.value(), Bytes{static_cast<std::uint8_t>(row.symbol)});
      }
    }
  }
}

// Decodes 2 * bytes symbols straight into packed bytes: byte i holds symbol i in its low nibble
// and symbol bytes + i in its high nibble. With bytes = 2 and symbols a, b, c, d, byte 0 is a | c
// << 4.
TEST(EntropyReference, NibblesGoStraightIntoPlanarBytes) {
  std::mt19937_64 rng(99);
  for (const Shape shape : {Shape::flat, Shape::geometric, Shape::few_listed}) {
    const Codebook codebook = make_codebook(shape, 16, rng);
    auto model = build_entropy_model(EntropyFamily::ans, codebook, "codebook", 16);
    ASSERT_TRUE(model.ok());
    for (std::size_t bytes :
         {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{20000}}) {
      const Bytes symbols = draw_symbols(model.value(), 2 * bytes, rng);
      for (const std::string codec : {"nibble-ans-v1", "nibble-range-v1"}) {
        SCOPED_TRACE(codec + ", " + std::to_string(bytes) + " bytes");
        for (const Bytes& stream : streams_for(codec, symbols, codebook, 16, rng)) {
          const Result<Bytes> expected = reference_decode(codec, stream, codebook, 16, 2 * bytes);
          // No symbol count is passed to entropy_decode_into; the buffer's size of `bytes` is the
          // only size it gets.
          Bytes packed(bytes);
          const Status status =
              entropy_decode_into(codec, stream, codebook, "codebook", 16, SymbolLayout::planar_nibbles, packed);
          // Only status messages are compared here, as the success path returns no bytes of its
          // own.
          ASSERT_EQ(status.ok() ? "ok" : status.error().message(), expected.ok() ? "ok" : expected.error().message());
          if (!expected) continue;
          for (std::size_t i = 0; i < bytes; ++i) {
            ASSERT_EQ(packed[i], expected.value()[i] | expected.value()[bytes + i] << 4) << "byte " << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorlune::restorer
