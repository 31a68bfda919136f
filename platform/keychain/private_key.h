#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/keychain/secret_bytes.h"

namespace vorlune::platform {

// A private key held in memory (an OpenSSL key object). Keys stored in the keychain come back
// as these; the keychain never hands out its stored bytes directly.
class PrivateKey {
 public:
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // A fresh random P-256 key; nullptr when the random source or the library fails.
  static std::unique_ptr<PrivateKey> generateP256();
  // Any private key in PKCS#8 DER form (P-256 and other curves or types), nullptr when it
  // does not parse. Callers decide whether the kind of key is usable for them.
  static std::unique_ptr<PrivateKey> fromPkcs8(std::span<const std::uint8_t> der);

  SecretBytes pkcs8() const;  // empty on failure

  // True for an elliptic-curve key on P-256 that can make ECDSA signatures.
  bool isP256() const;
  bool isEllipticCurve() const;
  int bits() const;

  // The public point in uncompressed X9.63 form (0x04 || X || Y, 65 bytes for P-256);
  // nullopt when it cannot be had.
  std::optional<std::vector<std::uint8_t>> publicPoint() const;

  // ECDSA over SHA-256 of `message`, DER-encoded (X9.62 ECDSA-Sig-Value); nullopt on failure.
  std::optional<std::vector<std::uint8_t>> signSha256Der(std::span<const std::uint8_t> message) const;

  void* native() const { return pkey_; }  // EVP_PKEY*, for tests and layers that need OpenSSL

 private:
  explicit PrivateKey(void* pkey) : pkey_(pkey) {}
  void* pkey_;
};

}  // namespace vorlune::platform
