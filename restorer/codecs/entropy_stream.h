#pragma once
// Entropy streams: a known number of small symbols coded under a static model built from a
// codebook. Two families share the model: ANS (a stack, words taken from the end) and range
// (a queue, words taken from the front). Both use 32-bit words, a 64-bit state and 24-bit
// probabilities.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "restorer/archive_index.h"
#include "restorer/result.h"

namespace vorlune::restorer {

using CodebookView = std::span<const CodebookEntry>;

inline constexpr std::uint32_t kProbabilityBits = 24;
inline constexpr std::uint32_t kProbabilityTotal = 1u << kProbabilityBits;
inline constexpr std::uint64_t kMaxAlphabet = 256;

// The model the writer and the reader build alike: cdf[0] = 0 .. cdf[n] = 2^24.
struct EntropyModel {
  std::uint32_t alphabet = 0;
  std::array<std::uint32_t, kMaxAlphabet + 1> cdf{};
};

enum class EntropyFamily { ans, range };

// The family named by a codec name ("-ans-" wins over "-range-"), or the unsupported-codec error.
Result<EntropyFamily> entropy_family(std::string_view codec);

// The binary32 weight table of a codebook over an alphabet of n symbols.
Result<std::vector<float>> parse_range_codebook(CodebookView codebook, std::string_view codebook_name,
                                                std::uint64_t alphabet);

// Checks the weights and builds the cumulative table, bit-exactly in binary32.
Result<EntropyModel> build_entropy_model(EntropyFamily family, CodebookView codebook, std::string_view codebook_name,
                                         std::uint64_t alphabet);

// How decoded symbols are laid into the caller's buffer: one byte each, or two to a byte with
// the first half of the stream in the low nibbles and the second half in the high nibbles.
enum class SymbolLayout { bytes, planar_nibbles };

// Decodes one stream straight into `out`: out.size() symbols as bytes, or 2 x out.size() nibble
// symbols (alphabet at most 16). On failure the contents of `out` are unspecified.
Status entropy_decode_into(std::string_view codec, ByteView stream, CodebookView codebook,
                           std::string_view codebook_name, std::uint64_t alphabet, SymbolLayout layout,
                           std::span<std::uint8_t> out);

// Decodes `count` symbols, one byte each, from one stream.
Result<Bytes> entropy_decode(std::string_view codec, ByteView stream, CodebookView codebook,
                             std::string_view codebook_name, std::uint64_t alphabet, std::uint64_t count);

// The symbol whose interval holds quantile q (< 2^24): the largest s < n with cdf[s] <= q.
std::uint32_t lookup_symbol(const EntropyModel& model, std::uint32_t quantile);

}  // namespace vorlune::restorer
