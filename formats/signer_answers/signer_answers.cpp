/*
 * Writes and reads the signer's two answer objects. The writers concatenate a fixed key order
 * around base64url, digest and word text. Both readers go through answerObject, which parses
 * within tight limits and checks the format word and then the schema. Each parser then reads its
 * members as strings and checks their form.
 */
#include "formats/signer_answers/signer_answers.h"

#include "common/json/fields.h"
#include "common/json/reader.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vorlune::formats {
namespace {

// Limits the reader to 8 nesting levels and 256 values, ample for a flat answer object.
constexpr json::ReadRules kRules{.max_depth = 8, .max_values = 256, .nul_allowed = false};

// Checks the exact length, and that each character belongs to the base64url alphabet as
// is_base64url_char defines it.
bool base64urlOfLength(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!is_base64url_char(c)) return false;
  }
  return true;
}

// The object with its format word and schema checked, in that order.
std::optional<json::Json> answerObject(std::string_view bytes, std::string_view format) {
  auto document = json::read_strict(bytes, kRules);
  if (!document || !document->is_object()) return std::nullopt;
  const auto word = document->find("format");
  if (word == document->end() || !word->is_string() || word->get_ref<const std::string&>() != format) {
    return std::nullopt;
  }
  const auto schema = document->find("schema");
  // A missing or non-integer schema makes non_negative_integer give none, which is unequal to 1
  // and so refused. Any other number is refused the same way.
  if (schema == document->end() || json::non_negative_integer(*schema) != kSignerAnswerSchema) return std::nullopt;
  return std::move(document).value();
}

std::optional<std::string> textMember(const json::Json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  // Copies the string, so the answer stays valid after the parsed document is gone.
  return member->get<std::string>();
}

}  // namespace

std::string_view assuranceWord(KeyAssurance assurance) {
  return assurance == KeyAssurance::secureEnclave ? "secure-enclave" : "keychain";
}

std::string publicKeyAnswerText(std::span<const std::uint8_t> point, std::string_view assurance) {
  // The fingerprint is computed from `point` here, so the written fingerprint always belongs to
  // the written key.
  return std::string("{\"format\":\"") + std::string(kPublicKeyFormat) + "\",\"schema\":1,\"public_key\":\"" +
         base64url_encode(point) + "\",\"fingerprint\":\"" + sha256_hex(point) + "\",\"assurance\":\"" +
         std::string(assurance) + "\"}";
}

std::string signatureAnswerText(std::span<const std::uint8_t, 64> signature) {
  return std::string("{\"format\":\"") + std::string(kSignatureFormat) + "\",\"schema\":1,\"signature\":\"" +
         base64url_encode(signature) + "\"}";
}

std::optional<PublicKeyAnswer> parsePublicKeyAnswer(std::string_view bytes) {
  auto object = answerObject(bytes, kPublicKeyFormat);
  if (!object) return std::nullopt;
  auto publicKey = textMember(*object, "public_key");
  // 65 bytes are 520 bits, which need 87 six-bit groups (86.67 rounded up), so the key is 87
  // unpadded characters. Any other length is refused.
  if (!publicKey || !base64urlOfLength(*publicKey, 87)) return std::nullopt;
  auto fingerprint = textMember(*object, "fingerprint");
  // The fingerprint is checked only for its digest form here.
  if (!fingerprint || !is_digest_text(*fingerprint)) return std::nullopt;
  auto assurance = textMember(*object, "assurance");
  if (!assurance) return std::nullopt;
  // The assurance starts as keychain and is switched below. A word other than the two known ones
  // refuses the answer.
  PublicKeyAnswer answer{std::move(*publicKey), std::move(*fingerprint), KeyAssurance::keychain};
  if (*assurance == assuranceWord(KeyAssurance::secureEnclave)) {
    answer.assurance = KeyAssurance::secureEnclave;
  } else if (*assurance != assuranceWord(KeyAssurance::keychain)) {
    return std::nullopt;
  }
  return answer;
}

std::optional<SignatureAnswer> parseSignatureAnswer(std::string_view bytes) {
  auto object = answerObject(bytes, kSignatureFormat);
  if (!object) return std::nullopt;
  auto signature = textMember(*object, "signature");
  // 64 bytes are 512 bits, which need 86 six-bit groups (85.33 rounded up), so the signature is 86
  // characters.
  if (!signature || !base64urlOfLength(*signature, 86)) return std::nullopt;
  return SignatureAnswer{std::move(*signature)};
}

}  // namespace vorlune::formats
