#pragma once
// Owner: the device signer (VorluneDeviceSigner), which writes one answer object and a line feed on
// its standard output for "public-key" and "sign". Reader: the desktop application (VorluneLocal).
//
// The writer gives the signer's exact bytes (keys in this order, no white space, no line feed: the
// signer adds it). The reader is strict about the values it uses and ignores keys it does not know; a missing key,
// a value of another JSON type or a value outside its form makes the answer unreadable.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorlune::formats {

inline constexpr std::string_view kPublicKeyFormat = "vorlune-installation-key";
inline constexpr std::string_view kSignatureFormat = "vorlune-installation-signature";
inline constexpr std::uint64_t kSignerAnswerSchema = 1;

enum class KeyAssurance { secureEnclave, keychain };
std::string_view assuranceWord(KeyAssurance assurance);  // "secure-enclave", "keychain"

// The answer to "public-key".
struct PublicKeyAnswer {
  std::string publicKey;    // base64url of the 65-byte uncompressed P-256 point, 87 characters
  std::string fingerprint;  // SHA-256 of those bytes, 64 lower-case hexadecimal digits
  KeyAssurance assurance = KeyAssurance::keychain;
};

// The answer to "sign".
struct SignatureAnswer {
  std::string signature;  // base64url of r || s (64 bytes), 86 characters
};

// The signer's answer texts: `point` the 65-byte uncompressed public key, `assurance` its word.
std::string publicKeyAnswerText(std::span<const std::uint8_t> point, std::string_view assurance);
std::string signatureAnswerText(std::span<const std::uint8_t, 64> signature);

// One JSON object (white space around it, such as the closing line feed, allowed).
std::optional<PublicKeyAnswer> parsePublicKeyAnswer(std::string_view bytes);
std::optional<SignatureAnswer> parseSignatureAnswer(std::string_view bytes);

}  // namespace vorlune::formats
