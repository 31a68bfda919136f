#pragma once
// X25519 (RFC 7748) through OpenSSL: the transport key and key agreement with a peer.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "signer/broker/zeroize.h"

namespace vorlune::signer {

class X25519PublicKey {
 public:
  // Any 32 bytes make a key; throws X25519Failure when the library refuses them.
  static X25519PublicKey fromRaw(std::span<const std::uint8_t> raw);
  void* native() const { return pkey_.get(); }

 private:
  explicit X25519PublicKey(void* pkey);
  std::shared_ptr<void> pkey_;
};

class X25519PrivateKey {
 public:
  // The raw 32-byte private key; nothing when the library refuses it.
  static std::optional<X25519PrivateKey> fromRaw(std::span<const std::uint8_t> raw);
  // A new key from the system's random source; throws X25519Failure.
  static X25519PrivateKey generate();

  ZeroizingBytes rawPrivate() const;            // throws X25519Failure
  std::vector<std::uint8_t> rawPublic() const;  // empty when it cannot be had
  // The shared secret with the peer; throws X25519Failure (a low-order peer point gives an
  // all-zero secret, which the library refuses).
  ZeroizingBytes agree(const X25519PublicKey& peer) const;

 private:
  explicit X25519PrivateKey(void* pkey);
  std::shared_ptr<void> pkey_;
};

}  // namespace vorlune::signer
