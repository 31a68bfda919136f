/*
 * Helpers that let the tests check the broker's results independently of it. They decode base64url
 * strictly, verify raw P-256 signatures, compute X25519 agreements from a fresh peer key, and
 * produce a P-384 key in the keychain's PrivateKey form. OpenSSL objects are held in unique_ptr
 * with their matching free functions. Failures come back as false or empty vectors rather than
 * exceptions, so a bad result shows up as a failed comparison in the test.
 */
#pragma once
// Independent checks of what the broker hands out: signature verification and X25519
// agreement done here with OpenSSL directly, and keys of other kinds to plant.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/keychain/private_key.h"

namespace vorlune::signer::testing {

// A string that fails strict decoding yields an empty vector, so it compares unequal to any real
// key instead of throwing.
inline std::vector<std::uint8_t> unbase64(const std::string& text) {
  auto bytes = base64url_decode_strict(text);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Verifies a raw r || s ECDSA P-256 signature over SHA-256 of `message` with an uncompressed point.
inline bool verifyRawSignature(const std::vector<std::uint8_t>& point, const std::string& message,
                               const std::vector<std::uint8_t>& raw) {
  // A raw signature is the 32-byte r followed by the 32-byte s, the P-256 scalar size.
  if (raw.size() != 64) return false;
  EVP_PKEY* pkey = nullptr;
  {
    // The public key is built from the uncompressed point through the "group" and "pub"
    // parameters. The inner scope frees the build context before verification starts.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                    &EVP_PKEY_CTX_free);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("P-256"), 0),
        OSSL_PARAM_construct_octet_string("pub", const_cast<std::uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      return false;
    }
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(pkey, &EVP_PKEY_free);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects a DER-encoded ECDSA signature, so the raw pair is re-encoded first.
  // i2d allocates `der`, which is released with OPENSSL_free.
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // If the DER encoding failed (derLength not positive), no verification is attempted and the
  // result is false.
  const bool ok = derLength > 0 && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLength),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// A peer's X25519 key pair made here, and the secret it computes with another public key.
struct X25519Peer {
  // Every X25519Peer generates its own fresh key pair when constructed.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"),
                                                          &EVP_PKEY_free};

  std::vector<std::uint8_t> publicRaw() const {
    std::vector<std::uint8_t> raw(32);
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length);
    return raw;
  }
  // Returns an empty vector if any derive step fails, so the test's comparison with the broker's
  // secret fails.
  std::vector<std::uint8_t> secretWith(const std::vector<std::uint8_t>& otherPublic) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, otherPublic.data(), otherPublic.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    &EVP_PKEY_CTX_free);
    std::vector<std::uint8_t> secret(32);
    std::size_t length = secret.size();
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) {
      return {};
    }
    return secret;
  }
};

// A P-384 private key, stored through the same PKCS#8 route as the keychain's own keys.
inline std::unique_ptr<platform::PrivateKey> generateP384() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"),
                                                           &EVP_PKEY_free);
  // The key goes through PKCS#8 DER so PrivateKey::fromPkcs8 receives it the same way as keychain
  // keys. The keychain tests plant it as a key of the wrong curve.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey.get());
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  auto key = platform::PrivateKey::fromPkcs8(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return key;
}

}  // namespace vorlune::signer::testing
