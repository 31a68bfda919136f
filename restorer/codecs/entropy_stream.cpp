// The model is part of the stream format: the writer builds it with the same binary32
// operations in the same order, so every step below is one rounded single-precision operation.
// This file must be compiled without floating-point contraction and without fast-math.
#if defined(__FAST_MATH__)
#error "the entropy model must be built with IEEE binary32 semantics; do not compile it with fast-math"
#endif
#include "restorer/codecs/entropy_stream.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "restorer/errors.h"

namespace vorlune::restorer {
namespace {

const char* family_word(EntropyFamily family) { return family == EntropyFamily::ans ? "ANS" : "range"; }

Error family_error(EntropyFamily family, const char* rest) {
  return error_from_message(std::string(family_word(family)) + rest);
}

// Word i of a stream, read in place as little-endian.
class StreamWords {
 public:
  // An empty stream reads as one zero word, so that a decoder may load ahead without a test.
  explicit StreamWords(ByteView stream)
      : bytes_(stream.size() < 4 ? kZeroWord : stream.data()), count_(stream.size() / 4) {}
  std::size_t size() const { return count_; }
  std::uint32_t operator[](std::size_t i) const {
    std::uint32_t word;
    std::memcpy(&word, bytes_ + 4 * i, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    return word;
  }

 private:
  static constexpr std::uint8_t kZeroWord[4] = {};
  const std::uint8_t* bytes_;
  std::size_t count_;
};

// A decoded symbol with its interval [low, low + probability) of the 2^24 quantiles.
struct SymbolInterval {
  std::uint32_t symbol;
  std::uint32_t low;
  std::uint32_t probability;
};

SymbolInterval interval_of(const EntropyModel& model, std::uint32_t symbol) {
  return {symbol, model.cdf[symbol], model.cdf[symbol + 1] - model.cdf[symbol]};
}

// The plain lookup: a binary search per symbol, for streams too short to pay for a table.
class SearchLookup {
 public:
  explicit SearchLookup(const EntropyModel& model) : model_(model) {}
  SymbolInterval find(std::uint32_t quantile) const { return interval_of(model_, lookup_symbol(model_, quantile)); }

 private:
  const EntropyModel& model_;
};

// The quantiles cut into 2^12 slots by their top bits. A slot that lies inside one symbol's
// interval holds that symbol's probability and its symbol and low end, so most symbols cost one
// pair of loads and no search; a slot that a boundary crosses has probability 0 and is searched
// between its first symbol and the next slot's, a step or two for real models and never more than
// the plain search. The probability is kept in an array of its own: it is what the next state
// waits for.
class SlotLookup {
 public:
  explicit SlotLookup(const EntropyModel& model) : model_(model) {
    std::uint32_t symbol = 0;
    for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
      const std::uint32_t first = slot << kSlotShift;
      const std::uint32_t last = first + (1u << kSlotShift) - 1;
      // cdf[n] = 2^24 lies above every quantile, so the walk stops at n - 1 at the latest.
      while (model.cdf[symbol + 1] <= first) ++symbol;
      const bool whole = model.cdf[symbol + 1] > last;
      probability_[slot] = whole ? model.cdf[symbol + 1] - model.cdf[symbol] : 0;
      symbol_and_low_[slot] = symbol | model.cdf[symbol] << 8;
    }
    symbol_and_low_[kSlots] = model.alphabet - 1;  // the bound of the last slot's search
  }

  SymbolInterval find(std::uint32_t quantile) const {
    const std::uint32_t slot = quantile >> kSlotShift;
    const std::uint32_t probability = probability_[slot];
    const std::uint32_t symbol_and_low = symbol_and_low_[slot];
    if (probability != 0) [[likely]]
      return {symbol_and_low & 0xFF, symbol_and_low >> 8, probability};
    return search(quantile, slot);
  }

 private:
  static constexpr std::uint32_t kSlotShift = 12;
  static constexpr std::uint32_t kSlots = kProbabilityTotal >> kSlotShift;

  SymbolInterval search(std::uint32_t quantile, std::uint32_t slot) const {
    // cdf[lo] <= quantile holds for the slot's first symbol; the answer is at most the next
    // slot's first symbol.
    std::uint32_t lo = symbol_and_low_[slot] & 0xFF;
    std::uint32_t hi = (symbol_and_low_[slot + 1] & 0xFF) + 1;
    while (hi - lo > 1) {
      const std::uint32_t mid = (lo + hi) / 2;
      const bool below = model_.cdf[mid] <= quantile;
      lo = below ? mid : lo;
      hi = below ? hi : mid;
    }
    return interval_of(model_, lo);
  }

  const EntropyModel& model_;
  std::array<std::uint32_t, kSlots> probability_;         // 0 where a boundary crosses the slot
  std::array<std::uint32_t, kSlots + 1> symbol_and_low_;  // symbol in bits 0-7, its low end above
};

// Below this many symbols building the slot table costs more than it saves.
constexpr std::uint64_t kSlotLookupMinSymbols = 2048;

template <typename Lookup>
class AnsDecoder {
 public:
  AnsDecoder(const Lookup& lookup, StreamWords words) : lookup_(lookup), words_(words) {}

  Status start() {
    const std::size_t m = words_.size();
    if (m == 0) return {};
    if (words_[m - 1] == 0) return error_from_message("ANS compressed state is invalid");
    if (m == 1) {
      state_ = words_[0];
    } else {
      state_ = static_cast<std::uint64_t>(words_[m - 1]) << 32 | words_[m - 2];
      bulk_ = m - 2;
    }
    top_ = words_[bulk_ > 0 ? bulk_ - 1 : 0];
    return {};
  }

  // ans_decode_bytes: one step. It cannot fail.
  bool next(std::uint32_t& symbol) {
    const auto quantile = static_cast<std::uint32_t>(state_) & (kProbabilityTotal - 1);
    const SymbolInterval found = lookup_.find(quantile);
    state_ = (state_ >> kProbabilityBits) * found.probability + (quantile - found.low);
    // Whether a word is popped depends on the state alone, which no predictor can follow: select
    // instead of branching, with the top word loaded a step ahead.
    const bool pop = state_ < (std::uint64_t{1} << 32) && bulk_ > 0;
    state_ = pop ? state_ << 32 | top_ : state_;
    bulk_ -= pop;
    top_ = words_[bulk_ > 0 ? bulk_ - 1 : 0];
    symbol = found.symbol;
    return true;
  }

  Status finish() const {
    if (state_ != 0) return error_from_message("ANS payload has trailing or inconsistent state");
    return {};
  }

 private:
  const Lookup& lookup_;
  StreamWords words_;
  std::uint64_t state_ = 0;
  std::size_t bulk_ = 0;  // words [0, bulk_) not yet consumed; the top is words[bulk_ - 1]
  std::uint32_t top_ = 0;
};

template <typename Lookup>
class RangeDecoder {
 public:
  RangeDecoder(const Lookup& lookup, StreamWords words) : lookup_(lookup), words_(words) {}

  Status start() {
    const std::size_t m = words_.size();
    if (m == 1) {
      point_ = static_cast<std::uint64_t>(words_[0]) << 32;
      position_ = 1;
    } else if (m >= 2) {
      point_ = static_cast<std::uint64_t>(words_[0]) << 32 | words_[1];
      position_ = 2;
    }
    return {};
  }

  // range_decode_bytes: one step; false when the point lies outside the range.
  bool next(std::uint32_t& symbol) {
    // range stays at or above 2^32 after every step, so scale is at least 2^8 and never 0.
    const std::uint64_t scale = range_ >> kProbabilityBits;
    const std::uint64_t quantile = (point_ - lower_) / scale;
    if (quantile >= kProbabilityTotal) [[unlikely]]
      return false;
    const SymbolInterval found = lookup_.find(static_cast<std::uint32_t>(quantile));
    lower_ += scale * found.low;
    range_ = scale * found.probability;
    if (range_ < (std::uint64_t{1} << 32)) {
      range_ <<= 32;
      lower_ <<= 32;
      point_ <<= 32;
      if (position_ < words_.size()) point_ |= words_[position_++];
    }
    symbol = found.symbol;
    return true;
  }

  Status finish() const {
    const bool untouched = range_ == ~std::uint64_t{0};
    if (position_ != words_.size() || !(untouched || point_ - lower_ < (std::uint64_t{1} << 33) - 1)) {
      return error_from_message("range payload has trailing or inconsistent state");
    }
    return {};
  }

 private:
  const Lookup& lookup_;
  StreamWords words_;
  std::uint64_t lower_ = 0;
  std::uint64_t range_ = ~std::uint64_t{0};
  std::uint64_t point_ = 0;
  std::size_t position_ = 0;
};

Error range_step_failed() { return error_from_message("range decode failed: Frontend(InvalidData)"); }

// Decodes every symbol of the stream into `out`, laid out as asked; then the end check.
template <typename Decoder>
Status run_decoder(Decoder decoder, SymbolLayout layout, std::span<std::uint8_t> out) {
  VORLUNE_TRY(decoder.start());
  std::uint32_t symbol = 0;
  for (std::uint8_t& byte : out) {
    if (!decoder.next(symbol)) return range_step_failed();
    byte = static_cast<std::uint8_t>(symbol);
  }
  if (layout == SymbolLayout::planar_nibbles) {
    // The second half of the stream holds the high nibbles, in the same byte order.
    for (std::uint8_t& byte : out) {
      if (!decoder.next(symbol)) return range_step_failed();
      byte = static_cast<std::uint8_t>(byte | symbol << 4);
    }
  }
  return decoder.finish();
}

template <typename Lookup>
Status decode_with(const Lookup& lookup, EntropyFamily family, ByteView stream, SymbolLayout layout,
                   std::span<std::uint8_t> out) {
  const StreamWords words(stream);
  if (family == EntropyFamily::ans) return run_decoder(AnsDecoder<Lookup>(lookup, words), layout, out);
  return run_decoder(RangeDecoder<Lookup>(lookup, words), layout, out);
}

}  // namespace

Result<EntropyFamily> entropy_family(std::string_view codec) {
  if (codec.find("-ans-") != std::string_view::npos) return EntropyFamily::ans;
  if (codec.find("-range-") != std::string_view::npos) return EntropyFamily::range;
  return error_from_message("unsupported entropy codec " + std::string(codec));
}

Result<std::vector<float>> parse_range_codebook(CodebookView codebook, std::string_view codebook_name,
                                                std::uint64_t alphabet) {
  if (alphabet == 0 || alphabet > kMaxAlphabet) return error_from_message("range alphabet is outside the safety limit");
  if (codebook.empty()) return error_from_message("empty range codebook " + std::string(codebook_name));
  std::vector<float> weights(alphabet, 0.0f);
  for (std::size_t i = 0; i < codebook.size(); ++i) {
    const auto [symbol, count] = codebook[i];
    if (symbol > alphabet - 1) return error_from_message("codebook symbol exceeds the safety limit");
    if (count == 0 || (i > 0 && symbol <= codebook[i - 1].symbol)) {
      return error_from_message("non-canonical range codebook " + std::string(codebook_name));
    }
    // Round to nearest, ties to even: counts above 2^24 lose their low bits here, as in the writer.
    weights[symbol] = static_cast<float>(count);
  }
  return weights;
}

Result<EntropyModel> build_entropy_model(EntropyFamily family, CodebookView codebook, std::string_view codebook_name,
                                         std::uint64_t alphabet) {
  VORLUNE_ASSIGN_OR_RETURN(const std::vector<float> weights, parse_range_codebook(codebook, codebook_name, alphabet));
  const auto n = static_cast<std::uint32_t>(alphabet);

  // Strictly sequential: a pairwise or vectorised sum rounds differently.
  float total = -0.0f;
  for (std::uint32_t s = 0; s < n; ++s) total = total + weights[s];
  if (n < 2 || std::fpclassify(total) != FP_NORMAL || std::signbit(total)) {
    return family_error(family, " probability model is invalid");
  }

  EntropyModel model;
  model.alphabet = n;
  const float scale = static_cast<float>(kProbabilityTotal - n) / total;
  float cumulative = +0.0f;
  for (std::uint32_t k = 0; k < n; ++k) {
    const float product = scale * cumulative;
    // The product never exceeds 2^24 by more than rounding; the bound keeps the conversion defined.
    const float bounded =
        product < static_cast<float>(kProbabilityTotal) ? product : static_cast<float>(kProbabilityTotal);
    model.cdf[k] = k + static_cast<std::uint32_t>(bounded);
    cumulative = cumulative + weights[k];
  }
  model.cdf[n] = kProbabilityTotal;
  // A table that is not increasing would let a step divide by zero or wrap; the binary32 build
  // cannot produce one, so this is an invariant rather than an input check.
  for (std::uint32_t k = 0; k < n; ++k) {
    decoder_invariant(model.cdf[k] <= model.cdf[k + 1], "entropy cdf is not monotonic");
  }
  return model;
}

std::uint32_t lookup_symbol(const EntropyModel& model, std::uint32_t quantile) {
  // Largest s in [0, n) with cdf[s] <= quantile; cdf[0] = 0, so s exists.
  std::uint32_t lo = 0;
  std::uint32_t hi = model.alphabet;  // invariant: cdf[lo] <= quantile, answer < hi
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (model.cdf[mid] <= quantile) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

namespace {

struct PreparedStream {
  EntropyFamily family;
  EntropyModel model;
};

// The checks every stream passes before a symbol is decoded, in the order of their messages.
Result<PreparedStream> prepare_stream(std::string_view codec, ByteView stream, CodebookView codebook,
                                      std::string_view codebook_name, std::uint64_t alphabet) {
  VORLUNE_ASSIGN_OR_RETURN(const EntropyFamily family, entropy_family(codec));
  if (stream.size() % 4 != 0) return family_error(family, " payload is not aligned to 32-bit words");
  VORLUNE_ASSIGN_OR_RETURN(const EntropyModel model, build_entropy_model(family, codebook, codebook_name, alphabet));
  return PreparedStream{family, model};
}

Status decode_prepared(const PreparedStream& prepared, ByteView stream, SymbolLayout layout,
                       std::span<std::uint8_t> out) {
  // Nibbles are packed without a range check, which only an alphabet of 16 makes unnecessary.
  decoder_invariant(layout == SymbolLayout::bytes || prepared.model.alphabet <= 16,
                    "nibble stream with a wide alphabet");
  const std::uint64_t count = layout == SymbolLayout::bytes ? out.size() : 2 * out.size();
  if (count < kSlotLookupMinSymbols) {
    return decode_with(SearchLookup(prepared.model), prepared.family, stream, layout, out);
  }
  return decode_with(SlotLookup(prepared.model), prepared.family, stream, layout, out);
}

}  // namespace

Status entropy_decode_into(std::string_view codec, ByteView stream, CodebookView codebook,
                           std::string_view codebook_name, std::uint64_t alphabet, SymbolLayout layout,
                           std::span<std::uint8_t> out) {
  VORLUNE_ASSIGN_OR_RETURN(const PreparedStream prepared,
                           prepare_stream(codec, stream, codebook, codebook_name, alphabet));
  return decode_prepared(prepared, stream, layout, out);
}

Result<Bytes> entropy_decode(std::string_view codec, ByteView stream, CodebookView codebook,
                             std::string_view codebook_name, std::uint64_t alphabet, std::uint64_t count) {
  VORLUNE_ASSIGN_OR_RETURN(const PreparedStream prepared,
                           prepare_stream(codec, stream, codebook, codebook_name, alphabet));
  Bytes out(count);
  VORLUNE_TRY(decode_prepared(prepared, stream, SymbolLayout::bytes, out));
  return out;
}

}  // namespace vorlune::restorer
