#pragma once
// SHA-256 (FIPS 180-4) over a caller-owned context, shared by the worker's runner modes and the
// result verifier. Model objects run to tens of GiB, so whole blocks are compressed straight from
// the caller's buffer; only a block split across calls goes through the context's buffer.
#include <cstddef>
#include <cstdint>

extern "C" {

struct sha256_context {
  std::uint32_t state[8];
  std::uint64_t count;  // bytes hashed so far
  std::uint8_t block[64];
};

void sha256_init(sha256_context* context);
void sha256_update(sha256_context* context, const void* data, std::size_t length);
// Writes the 32-byte digest and leaves the context ready for a new message.
void sha256_final(sha256_context* context, std::uint8_t out[32]);
void sha256_hash(std::uint8_t out[32], const void* data, std::size_t length);
// Compresses the 64 bytes in context->block into the state.
void sha256_write_byte_block(sha256_context* context);

}  // extern "C"
