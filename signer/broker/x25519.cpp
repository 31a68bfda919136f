/*
 * Wraps OpenSSL X25519 keys for the broker's transport key and key agreement. Each key object
 * holds its EVP_PKEY in a shared_ptr<void> whose deleter is freeKey, so copies of a key share one
 * library object, which is freed when the last copy goes. Raw private bytes and derived secrets
 * pass only through 32-byte stack buffers that are cleansed on both the success and the failure
 * path, before any X25519Failure is thrown, and they leave as ZeroizingBytes.
 */
#include "signer/broker/x25519.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "signer/broker/failures.h"

namespace vorlune::signer {

namespace {
// The deleter given to every key's shared_ptr, so the EVP_PKEY is freed by the owner that goes
// last.
void freeKey(void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }
EVP_PKEY* asKey(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }
}  // namespace

X25519PublicKey::X25519PublicKey(void* pkey) : pkey_(pkey, freeKey) {}

X25519PublicKey X25519PublicKey::fromRaw(std::span<const std::uint8_t> raw) {
  // The input length is not checked here; whether the bytes make a key is left to the library, and
  // a null result becomes X25519Failure.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
  if (pkey == nullptr) throw X25519Failure();
  return X25519PublicKey(pkey);
}

X25519PrivateKey::X25519PrivateKey(void* pkey) : pkey_(pkey, freeKey) {}

std::optional<X25519PrivateKey> X25519PrivateKey::fromRaw(std::span<const std::uint8_t> raw) {
  // Any length other than 32 is refused before the library sees it, with nothing rather than a
  // throw.
  if (raw.size() != 32) return std::nullopt;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
  if (pkey == nullptr) return std::nullopt;
  return X25519PrivateKey(pkey);
}

X25519PrivateKey X25519PrivateKey::generate() {
  std::uint8_t raw[32];
  // When the random source fails, no key is built, but the buffer is still cleansed before the
  // throw.
  const bool random = RAND_priv_bytes(raw, sizeof raw) == 1;
  EVP_PKEY* pkey = random ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw, sizeof raw) : nullptr;
  commonZeroize(std::span<std::uint8_t>(raw));
  if (pkey == nullptr) throw X25519Failure();
  return X25519PrivateKey(pkey);
}

ZeroizingBytes X25519PrivateKey::rawPrivate() const {
  std::uint8_t raw[32];
  std::size_t length = sizeof raw;
  // Success needs both the library's result and a length of exactly 32, so a shorter write is
  // refused as well.
  const bool ok = EVP_PKEY_get_raw_private_key(asKey(pkey_), raw, &length) == 1 && length == sizeof raw;
  ZeroizingBytes out;
  if (ok) out.append(std::span<const std::uint8_t>(raw, length));
  commonZeroize(std::span<std::uint8_t>(raw));
  if (!ok) throw X25519Failure();
  return out;
}

std::vector<std::uint8_t> X25519PrivateKey::rawPublic() const {
  std::vector<std::uint8_t> raw(32);
  std::size_t length = raw.size();
  // Unlike rawPrivate, a failure gives an empty vector and throws nothing; on success the vector
  // is cut to the length the library reports.
  if (EVP_PKEY_get_raw_public_key(asKey(pkey_), raw.data(), &length) != 1) return {};
  raw.resize(length);
  return raw;
}

ZeroizingBytes X25519PrivateKey::agree(const X25519PublicKey& peer) const {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(asKey(pkey_), nullptr),
                                                                  &EVP_PKEY_CTX_free);
  std::uint8_t secret[32];
  std::size_t length = sizeof secret;
  // The && chain stops at the first failing step: a null context skips the derive calls, and the
  // secret buffer is still cleansed below.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx.get(), static_cast<EVP_PKEY*>(peer.native())) == 1 &&
                  EVP_PKEY_derive(ctx.get(), secret, &length) == 1;
  ZeroizingBytes out;
  if (ok) out.append(std::span<const std::uint8_t>(secret, length));
  commonZeroize(std::span<std::uint8_t>(secret));
  if (!ok) throw X25519Failure();
  return out;
}

}  // namespace vorlune::signer
