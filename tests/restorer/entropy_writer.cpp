/*
 * Test-only writers that turn symbol bytes into ANS or range streams, using the EntropyModel from
 * the restorer's own build_entropy_model so that both sides share one cumulative table.
 * entropy_encode picks the family from the codec name, builds the model, and hands it to
 * ans_encode or range_encode. Each of these codes the symbols into 32-bit words, which
 * words_to_bytes then lays out least significant byte first. A bad codec name, a bad codebook or a
 * symbol of zero width is thrown as std::invalid_argument and never written as a stream.
 * codebook_of derives a canonical codebook from the symbol counts.
 */
#include "tests/restorer/entropy_writer.h"

#include <stdexcept>
#include <string>

namespace vorlune::restorer::testing {
namespace {

Bytes words_to_bytes(const std::vector<std::uint32_t>& words) {
  Bytes bytes;
  bytes.reserve(words.size() * 4);
  for (std::uint32_t word : words) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
  }
  return bytes;
}

// Throws on a symbol at or past the alphabet or one whose cdf interval is empty, because such a
// symbol has no state the decoder could map back to it.
void check_codable(const EntropyModel& model, std::uint8_t symbol) {
  if (symbol >= model.alphabet || model.cdf[symbol + 1] == model.cdf[symbol]) {
    throw std::invalid_argument("symbol " + std::to_string(symbol) + " has no probability in the model");
  }
}

}  // namespace

Bytes ans_encode(const EntropyModel& model, std::span<const std::uint8_t> symbols) {
  // The decoder takes words from the end, so code the symbols last to first and emit the final
  // state as the last one or two words. The state lives in [2^32, 2^64) once the first word has
  // gone out; before that it only grows, so the decoder never pops a word too early.
  std::vector<std::uint32_t> words;
  std::uint64_t state = 0;
  for (std::size_t i = symbols.size(); i-- > 0;) {
    const std::uint8_t s = symbols[i];
    check_codable(model, s);
    // The interval width is the symbol's probability out of the cdf total; for kFair2 each symbol
    // gets 8388608.
    const std::uint64_t probability = model.cdf[s + 1] - model.cdf[s];
    if ((state >> 40) >= probability) {  // state >= probability x 2^40, without overflow
      words.push_back(static_cast<std::uint32_t>(state));
      state >>= 32;
    }
    // The update keeps state / probability in the high bits and state % probability + cdf[s] in
    // the low kProbabilityBits bits. For kFair2 the single symbol 1 takes state 0 to 0 + 0 +
    // 8388608, the golden word 0x00800000.
    state = ((state / probability) << kProbabilityBits) + state % probability + model.cdf[s];
  }
  // The final state goes out as its low word and then its high word, as one word if it fits, or as
  // nothing if it is 0. A run made only of symbol 0, whose cdf[0] is 0, therefore codes to an
  // empty stream.
  if (state >= (std::uint64_t{1} << 32)) {
    words.push_back(static_cast<std::uint32_t>(state));
    words.push_back(static_cast<std::uint32_t>(state >> 32));
  } else if (state != 0) {
    words.push_back(static_cast<std::uint32_t>(state));
  }
  return words_to_bytes(words);
}

Bytes range_encode(const EntropyModel& model, std::span<const std::uint8_t> symbols) {
  std::vector<std::uint32_t> words;
  std::uint64_t lower = 0;
  std::uint64_t range = ~std::uint64_t{0};
  // lower wrapped past 2^64, so one is added to the words already emitted, starting from the last
  // and moving back while each one wraps to 0.
  auto carry = [&words] {
    for (std::size_t k = words.size(); k-- > 0;) {
      if (++words[k] != 0) return;
    }
    throw std::logic_error("range carry ran past the first word");
  };
  for (const std::uint8_t s : symbols) {
    check_codable(model, s);
    // scale times a cdf value stays within the current range, because cdf values never exceed the
    // total.
    const std::uint64_t scale = range >> kProbabilityBits;
    const std::uint64_t step = scale * model.cdf[s];
    const std::uint64_t next = lower + step;
    if (next < lower) carry();
    lower = next;
    range = scale * (model.cdf[s + 1] - model.cdf[s]);
    // Once range falls below 2^32, the top word of lower is settled and shifts out, and both
    // values are scaled back up by 2^32.
    if (range < (std::uint64_t{1} << 32)) {
      words.push_back(static_cast<std::uint32_t>(lower >> 32));
      lower <<= 32;
      range <<= 32;
    }
  }
  // The whole 64-bit lower is flushed with its high word first, and an empty input gives an empty
  // stream.
  if (!symbols.empty()) {
    words.push_back(static_cast<std::uint32_t>(lower >> 32));
    words.push_back(static_cast<std::uint32_t>(lower));
  }
  return words_to_bytes(words);
}

Bytes entropy_encode(std::string_view codec, std::span<const std::uint8_t> symbols, const Codebook& codebook,
                     std::uint64_t alphabet) {
  auto family = entropy_family(codec);
  if (!family.ok()) throw std::invalid_argument(family.error().message());
  auto model = build_entropy_model(family.value(), codebook, "codebook", alphabet);
  if (!model.ok()) throw std::invalid_argument(model.error().message());
  return family.value() == EntropyFamily::ans ? ans_encode(model.value(), symbols)
                                              : range_encode(model.value(), symbols);
}

// counts.at throws std::out_of_range for a symbol at or above the alphabet, and the loop emits the
// symbols in ascending order with zero counts left out.
Codebook codebook_of(std::span<const std::uint8_t> symbols, std::uint64_t alphabet) {
  std::vector<std::uint64_t> counts(alphabet, 0);
  for (std::uint8_t s : symbols) ++counts.at(s);
  Codebook codebook;
  for (std::uint64_t s = 0; s < alphabet; ++s) {
    if (counts[s] != 0) codebook.push_back({s, counts[s]});
  }
  return codebook;
}

}  // namespace vorlune::restorer::testing
