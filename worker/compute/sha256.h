#pragma once
// SHA-256 over a caller-owned context, shared by the worker's runner modes and the result
// verifier. The compression is OpenSSL's (it picks the CPU's SHA instructions itself), so model
// objects of tens of GiB hash at hardware speed; the context needs no allocation or cleanup.
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>

extern "C" {

using sha256_context = SHA256_CTX;

void sha256_init(sha256_context* context);
void sha256_update(sha256_context* context, const void* data, std::size_t length);
// Writes the 32-byte digest and leaves the context ready for a new message.
void sha256_final(sha256_context* context, std::uint8_t out[32]);
void sha256_hash(std::uint8_t out[32], const void* data, std::size_t length);

}  // extern "C"
