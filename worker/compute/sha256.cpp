// OpenSSL 3 marks the plain SHA256_* calls deprecated in favour of EVP; they remain the one form
// with a caller-owned, allocation-free context, which is what the documents' hashing wants.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "worker/compute/sha256.h"

#include <cstdlib>

namespace {
// The calls fail only on a null context; anything else is a broken invariant.
void require(int ok) {
  if (ok != 1) std::abort();
}
}  // namespace

extern "C" {

void sha256_init(sha256_context* context) { require(SHA256_Init(context)); }

void sha256_update(sha256_context* context, const void* data, std::size_t length) {
  if (length == 0) return;
  require(SHA256_Update(context, data, length));
}

void sha256_final(sha256_context* context, std::uint8_t out[32]) {
  require(SHA256_Final(out, context));
  require(SHA256_Init(context));
}

void sha256_hash(std::uint8_t out[32], const void* data, std::size_t length) {
  sha256_context context;
  sha256_init(&context);
  sha256_update(&context, data, length);
  sha256_final(&context, out);
}

}  // extern "C"
