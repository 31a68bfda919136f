/*
 * Wraps an OpenSSL EVP_PKEY held as an opaque pointer, so the header needs no OpenSSL types. Each
 * PrivateKey owns one key and frees it when destroyed. Keys enter through generateP256 or
 * fromPkcs8, and every accessor reports failure as an empty or nullopt result.
 */
#include "platform/keychain/private_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

namespace vorlune::platform {

void wipe(void* data, std::size_t size) {
  // OPENSSL_cleanse is used because the optimiser may drop a plain memset of memory that is about
  // to die; null or empty ranges are skipped.
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

namespace {
EVP_PKEY* as_pkey(void* p) { return static_cast<EVP_PKEY*>(p); }
}  // namespace

PrivateKey::~PrivateKey() { EVP_PKEY_free(as_pkey(pkey_)); }

std::unique_ptr<PrivateKey> PrivateKey::generateP256() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) return nullptr;
  return std::unique_ptr<PrivateKey>(new PrivateKey(pkey));
}

std::unique_ptr<PrivateKey> PrivateKey::fromPkcs8(std::span<const std::uint8_t> der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return nullptr;
  // The d2i call advances p past the parsed structure, so trailing bytes after a valid key (say 4
  // extra bytes) leave p short of the end and the input is rejected.
  const bool whole = p == der.data() + der.size();
  EVP_PKEY* pkey = whole ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (pkey == nullptr) return nullptr;
  return std::unique_ptr<PrivateKey>(new PrivateKey(pkey));
}

SecretBytes PrivateKey::pkcs8() const {
  SecretBytes out;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(as_pkey(pkey_));
  if (info == nullptr) return out;
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (length <= 0 || der == nullptr) return out;
  out = SecretBytes(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  // The library wrote the DER into its own allocation; once that is copied into SecretBytes, it is
  // wiped as it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return out;
}

bool PrivateKey::isEllipticCurve() const { return EVP_PKEY_is_a(as_pkey(pkey_), "EC") == 1; }

int PrivateKey::bits() const { return EVP_PKEY_get_bits(as_pkey(pkey_)); }

bool PrivateKey::isP256() const {
  if (!isEllipticCurve()) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(as_pkey(pkey_), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) {
    return false;
  }
  return std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "P-256") == 0;
}

std::optional<std::vector<std::uint8_t>> PrivateKey::publicPoint() const {
  std::vector<std::uint8_t> point(133);
  std::size_t length = 0;
  // A point longer than the 133-byte buffer makes the call fail and yields nullopt; on success the
  // buffer is cut to the reported length.
  if (EVP_PKEY_get_octet_string_param(as_pkey(pkey_), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) !=
      1) {
    return std::nullopt;
  }
  point.resize(length);
  return point;
}

std::optional<std::vector<std::uint8_t>> PrivateKey::signSha256Der(std::span<const std::uint8_t> message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  std::size_t length = 0;
  // The first EVP_DigestSign with a null buffer only reports the largest signature size; the
  // second writes the signature and sets length to its actual size, which for DER ECDSA can be
  // smaller, hence the resize.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, as_pkey(pkey_)) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, message.data(), message.size()) == 1) {
    std::vector<std::uint8_t> der(length);
    if (EVP_DigestSign(ctx, der.data(), &length, message.data(), message.size()) == 1) {
      der.resize(length);
      result = std::move(der);
    }
  }
  EVP_MD_CTX_free(ctx);
  return result;
}

}  // namespace vorlune::platform
