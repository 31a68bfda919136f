#pragma once
// What the broker agrees to sign with the device's signing key: admission proofs and the
// domain-tagged device proofs, each checked byte for byte before anything is signed. Pure
// functions of the message and the key's public identity.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "signer/broker/canonical_json.h"
#include "signer/broker/zeroize.h"

namespace vorlune::signer {

inline constexpr std::size_t kMaximumDocumentBytes = 4'194'304;
inline constexpr std::size_t kMaximumManifestBytes = 2'097'152;
inline constexpr std::size_t kMaximumRequesterProofBytes = 16'384;
inline constexpr std::size_t kMaximumProviderProofBytes = 3'145'728;

// True: sign. False: refuse. Throws JSONReaderFailure when a document inside is not JSON at all.
bool validCommonSigningMessage(std::span<const std::uint8_t> message, std::string_view expectedFingerprint,
                               std::string_view expectedPublicKey);

// `fields` are the bytes after the admission proof's first line.
bool validAdmissionMessage(std::span<const std::uint8_t> fields, std::string_view expectedFingerprint);

// `payload` is the parsed payload document; `proofBytes` is the size of the envelope that
// carried it, closing line feed included.
bool validWorkChildAttestation(const JSONValue& payload, std::size_t proofBytes, std::string_view fingerprint);

// Strict unpadded base64url: the one text that encodes the decoded bytes, and nothing else.
std::optional<ZeroizingBytes> decodeBase64URL(std::string_view text, std::size_t maximumBytes, bool requireNonzero);

// A JSON integer (not a boolean, not floating point) that is not negative and below 2^53.
std::optional<std::uint64_t> canonicalUnsignedInteger(const JSONValue* value);

// Whole-value checks shared by the broker's option patterns and the message rules.
bool isLowerHex64(std::string_view text);
bool isLowerUUID(std::string_view text);  // version digit 1-5, variant digit 8, 9, a or b
bool isTenDigits(std::string_view text);
bool isBase64URLText43(std::string_view text);  // 43 characters of the base64url alphabet

}  // namespace vorlune::signer
