#pragma once
// Test-only entropy stream writers: the inverses of the restorer's ANS and range decoders, built
// on the very same model so that every round trip exercises the bit-exact cdf.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "restorer/archive_index.h"
#include "restorer/codecs/entropy_stream.h"

namespace vorlune::restorer::testing {

// Codes `symbols` (each below the alphabet, each with non-zero probability in the model) as a
// stream of the family that `codec` names. Aborts the test on a symbol the model cannot code.
Bytes entropy_encode(std::string_view codec, std::span<const std::uint8_t> symbols, const Codebook& codebook,
                     std::uint64_t alphabet);

Bytes ans_encode(const EntropyModel& model, std::span<const std::uint8_t> symbols);
Bytes range_encode(const EntropyModel& model, std::span<const std::uint8_t> symbols);

// A canonical codebook counting each symbol of `symbols` (zero counts left out).
Codebook codebook_of(std::span<const std::uint8_t> symbols, std::uint64_t alphabet);

}  // namespace vorlune::restorer::testing
