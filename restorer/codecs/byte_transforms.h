#pragma once
// Byte-level transforms that turn a decoded stream back into record bytes. Pure functions over
// byte spans; each writes its output in one pass into one allocation.
#include <cstdint>

#include "restorer/result.h"

namespace vorlune::restorer {

// 2 x n planar nibble symbols (all low nibbles, then all high nibbles) -> n bytes.
// Fails when any symbol is above 15 (all are examined before any byte is written).
Result<Bytes> unpack_nibble_stream(ByteView symbols, std::uint64_t n);

// n bytes holding 8 unpadded bit planes (least significant bit first) -> n bytes. Cannot fail.
Bytes bitplane_inverse(ByteView planes, std::uint64_t n);

// Bytes grouped by position within elements of `element_size` bytes -> the elements in order.
Result<Bytes> unshuffle_bytes(ByteView data, std::uint64_t element_size);

}  // namespace vorlune::restorer
