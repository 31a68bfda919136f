/*
 * Inverts three byte layouts (planar nibbles, bit planes, byte shuffles) into record bytes.
 */
#include "restorer/codecs/byte_transforms.h"

#include "restorer/errors.h"

namespace vorlune::restorer {

Result<Bytes> unpack_nibble_stream(ByteView symbols, std::uint64_t n) {
  // The callers always hand 2 x n symbols; anything else is a broken caller, not bad input.
  decoder_invariant(symbols.size() / 2 == n && symbols.size() % 2 == 0, "nibble stream length is not 2 x n");
  for (const std::uint8_t symbol : symbols) {
    if (symbol > 15) return error_from_message("nibble stream contains a symbol outside its alphabet");
  }
  Bytes out(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Example: n = 2, symbols {0x3, 0x4, 0x1, 0x2} give bytes {0x13, 0x24}.
    out[i] = static_cast<std::uint8_t>(symbols[i] | symbols[n + i] << 4);
  }
  return out;
}

Bytes bitplane_inverse(ByteView planes, std::uint64_t n) {
  decoder_invariant(planes.size() == n, "bit-plane input length is not n");
  Bytes out(n, 0);
  for (std::uint64_t plane = 0; plane < 8; ++plane) {
    // Plane p fills bits p·n to p·n + n − 1 of the stream, least significant bit first in each
    // byte. Example: n = 4, plane 1, i = 3 gives t = 7, which is bit 7 of byte 0.
    const std::uint64_t first_bit = plane * n;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t t = first_bit + i;
      const unsigned bit = (planes[t / 8] >> (t % 8)) & 1u;
      out[i] = static_cast<std::uint8_t>(out[i] | bit << plane);
    }
  }
  return out;
}

Result<Bytes> unshuffle_bytes(ByteView data, std::uint64_t element_size) {
  // A zero size would divide by zero below, and a remainder would leave a partial element.
  if (element_size == 0 || data.size() % element_size != 0) {
    return error_from_message("byte-shuffled payload has invalid dimensions");
  }
  const std::uint64_t elements = data.size() / element_size;
  Bytes out(data.size());
  for (std::uint64_t k = 0; k < element_size; ++k) {
    // Column k holds byte k of every element. Example: size 2 and data {x0, x1, y0, y1} restore
    // {x0, y0, x1, y1}.
    const std::uint8_t* column = data.data() + k * elements;
    for (std::uint64_t j = 0; j < elements; ++j) out[k + j * element_size] = column[j];
  }
  return out;
}

}  // namespace vorlune::restorer
