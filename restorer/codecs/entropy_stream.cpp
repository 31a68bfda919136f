// The model is part of the stream format: the writer builds it with the same binary32
// operations in the same order, so every step below is one rounded single-precision operation.
// This file must be compiled without floating-point contraction and without fast-math.
#if defined(__FAST_MATH__)
#error "the entropy model must be built with IEEE binary32 semantics; do not compile it with fast-math"
#endif
#include "restorer/codecs/entropy_stream.h"

#include <cmath>
#include <string>

#include "restorer/errors.h"

namespace vorlune::restorer {
namespace {

const char* family_word(EntropyFamily family) { return family == EntropyFamily::ans ? "ANS" : "range"; }

Error family_error(EntropyFamily family, const char* rest) {
  return error_from_message(std::string(family_word(family)) + rest);
}

// Stream bytes as little-endian 32-bit words.
std::vector<std::uint32_t> read_words(ByteView stream) {
  std::vector<std::uint32_t> words(stream.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint8_t* p = stream.data() + 4 * i;
    words[i] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  return words;
}

Result<Bytes> ans_decode(const EntropyModel& model, const std::vector<std::uint32_t>& words, std::uint64_t count) {
  const std::size_t m = words.size();
  std::uint64_t state = 0;
  std::size_t bulk = 0;  // words[0 .. bulk) not yet consumed; the top is words[bulk - 1]
  if (m > 0) {
    if (words[m - 1] == 0) return error_from_message("ANS compressed state is invalid");
    if (m == 1) {
      state = words[0];
    } else {
      state = static_cast<std::uint64_t>(words[m - 1]) << 32 | words[m - 2];
      bulk = m - 2;
    }
  }
  Bytes out(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // ans_decode_bytes: one step.
    const auto quantile = static_cast<std::uint32_t>(state & (kProbabilityTotal - 1));
    const std::uint32_t symbol = lookup_symbol(model, quantile);
    const std::uint64_t low = model.cdf[symbol];
    const std::uint64_t probability = model.cdf[symbol + 1] - low;
    state = (state >> kProbabilityBits) * probability + (quantile - low);
    if (state < (std::uint64_t{1} << 32) && bulk > 0) state = state << 32 | words[--bulk];
    out[i] = static_cast<std::uint8_t>(symbol);
  }
  if (state != 0) return error_from_message("ANS payload has trailing or inconsistent state");
  return out;
}

Result<Bytes> range_decode(const EntropyModel& model, const std::vector<std::uint32_t>& words, std::uint64_t count) {
  const std::size_t m = words.size();
  std::uint64_t lower = 0;
  std::uint64_t range = ~std::uint64_t{0};
  std::uint64_t point = 0;
  std::size_t position = 0;
  if (m == 1) {
    point = static_cast<std::uint64_t>(words[0]) << 32;
    position = 1;
  } else if (m >= 2) {
    point = static_cast<std::uint64_t>(words[0]) << 32 | words[1];
    position = 2;
  }
  Bytes out(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // range_decode_bytes: one step.
    const std::uint64_t scale = range >> kProbabilityBits;
    // range stays at or above 2^32 after every step, so scale is never 0; checked all the same.
    if (scale == 0) return error_from_message("range decode failed: Frontend(InvalidData)");
    const std::uint64_t quantile = (point - lower) / scale;
    if (quantile >= kProbabilityTotal) return error_from_message("range decode failed: Frontend(InvalidData)");
    const std::uint32_t symbol = lookup_symbol(model, static_cast<std::uint32_t>(quantile));
    const std::uint64_t low = model.cdf[symbol];
    const std::uint64_t probability = model.cdf[symbol + 1] - low;
    lower += scale * low;
    range = scale * probability;
    if (range < (std::uint64_t{1} << 32)) {
      range <<= 32;
      lower <<= 32;
      point <<= 32;
      if (position < m) point |= words[position++];
    }
    out[i] = static_cast<std::uint8_t>(symbol);
  }
  const bool untouched = range == ~std::uint64_t{0};
  if (position != m || !(untouched || point - lower < (std::uint64_t{1} << 33) - 1)) {
    return error_from_message("range payload has trailing or inconsistent state");
  }
  return out;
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
    const float bounded = product < static_cast<float>(kProbabilityTotal) ? product : static_cast<float>(kProbabilityTotal);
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

Result<Bytes> entropy_decode(std::string_view codec, ByteView stream, CodebookView codebook,
                             std::string_view codebook_name, std::uint64_t alphabet, std::uint64_t count) {
  VORLUNE_ASSIGN_OR_RETURN(const EntropyFamily family, entropy_family(codec));
  if (stream.size() % 4 != 0) return family_error(family, " payload is not aligned to 32-bit words");
  VORLUNE_ASSIGN_OR_RETURN(const EntropyModel model, build_entropy_model(family, codebook, codebook_name, alphabet));
  const std::vector<std::uint32_t> words = read_words(stream);
  return family == EntropyFamily::ans ? ans_decode(model, words, count) : range_decode(model, words, count);
}

}  // namespace vorlune::restorer
