#include "worker/compute/sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void compress_blocks_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRoundConstants[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)
// The SHA extensions run the same compression several times faster; model objects of many GiB
// are hashed before every job, so this is worth the second path. The state is kept as the
// instructions want it: ABEF and CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_blocks_sha_ni(std::uint32_t state[8],
                                                                       const std::uint8_t* data,
                                                                       std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  dcba = _mm_shuffle_epi32(dcba, 0xB1);                // CDAB
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);                // EFGH
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);       // ABEF
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);    // CDGH

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w[4];
    for (int group = 0; group < 16; ++group) {
      __m128i words;
      if (group < 4) {
        words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), byte_swap);
      } else {
        const __m128i& w16 = w[group % 4];        // words t-16..t-13
        const __m128i& w12 = w[(group + 1) % 4];  // t-12..t-9
        const __m128i& w8 = w[(group + 2) % 4];   // t-8..t-5
        const __m128i& w4 = w[(group + 3) % 4];   // t-4..t-1
        __m128i t = _mm_sha256msg1_epu32(w16, w12);
        t = _mm_add_epi32(t, _mm_alignr_epi8(w4, w8, 4));
        words = _mm_sha256msg2_epu32(t, w4);
      }
      w[group % 4] = words;
      __m128i msg = _mm_add_epi32(
          words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * group])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));  // DCBA
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));     // HGFE
}

bool cpu_has_sha_ni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}
#endif

using CompressFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

CompressFn pick_compress() {
#if defined(__x86_64__)
  if (cpu_has_sha_ni()) return compress_blocks_sha_ni;
#endif
  return compress_blocks_portable;
}

void compress_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  static const CompressFn compress = pick_compress();
  if (blocks != 0) compress(state, data, blocks);
}

}  // namespace

// For tests: the portable compression, so both paths can be checked on any machine.
extern "C" void sha256_compress_portable_for_testing(std::uint32_t state[8], const std::uint8_t* data,
                                                     std::size_t blocks) {
  compress_blocks_portable(state, data, blocks);
}

extern "C" {

void sha256_init(sha256_context* context) {
  std::memcpy(context->state, kInitialState, sizeof kInitialState);
  context->count = 0;
  std::memset(context->block, 0, sizeof context->block);
}

void sha256_write_byte_block(sha256_context* context) { compress_blocks(context->state, context->block, 1); }

void sha256_update(sha256_context* context, const void* data, std::size_t length) {
  if (length == 0) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t buffered = static_cast<std::size_t>(context->count % 64);
  context->count += length;
  if (buffered != 0) {
    const std::size_t take = length < 64 - buffered ? length : 64 - buffered;
    std::memcpy(context->block + buffered, bytes, take);
    bytes += take;
    length -= take;
    if (buffered + take < 64) return;
    sha256_write_byte_block(context);
  }
  const std::size_t whole = length / 64;
  compress_blocks(context->state, bytes, whole);
  bytes += whole * 64;
  length -= whole * 64;
  if (length != 0) std::memcpy(context->block, bytes, length);
}

void sha256_final(sha256_context* context, std::uint8_t out[32]) {
  const std::uint64_t bit_count = context->count * 8;
  std::size_t used = static_cast<std::size_t>(context->count % 64);
  context->block[used++] = 0x80;
  if (used > 56) {
    std::memset(context->block + used, 0, 64 - used);
    sha256_write_byte_block(context);
    used = 0;
  }
  std::memset(context->block + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) context->block[56 + i] = static_cast<std::uint8_t>(bit_count >> (56 - 8 * i));
  sha256_write_byte_block(context);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, context->state[i]);
  sha256_init(context);
}

void sha256_hash(std::uint8_t out[32], const void* data, std::size_t length) {
  sha256_context context;
  sha256_init(&context);
  sha256_update(&context, data, length);
  sha256_final(&context, out);
}

}  // extern "C"
