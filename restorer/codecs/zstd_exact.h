#pragma once
#include <cstdint>

#include "restorer/result.h"

namespace vorlune::restorer {

// Decompresses every zstd frame of `data` in one call into a buffer of exactly `expected` bytes.
// "zstd decode failed: <library error name>" on a library error (content longer than expected
// gives "Destination buffer is too small"); "zstd restored an unexpected size" when shorter.
Result<Bytes> zstd_decode_exact(ByteView data, std::uint64_t expected);

}  // namespace vorlune::restorer
