// The signer's answer texts and the desktop's reader of them.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "common/sha256.h"
#include "common/text.h"
#include "formats/signer_answers/signer_answers.h"

namespace vorlune::formats {
namespace {

TEST(SignerAnswers, WrittenBytesAreExactAndReadBack) {
  // The point is 65 bytes led by 0x04 and the signature 64 bytes; unpadded base64url makes them 87
  // and 86 characters (65 bytes: 21 groups of three give 84, the last two bytes 3 more).
  std::vector<std::uint8_t> point(65, 0x11);
  point[0] = 0x04;
  std::array<std::uint8_t, 64> signature{};
  signature.fill(0xfe);
  const std::string key = publicKeyAnswerText(point, "keychain");
  EXPECT_EQ(key, R"({"format":"vorlune-installation-key","schema":1,"public_key":")" + base64url_encode(point) +
                     R"(","fingerprint":")" + sha256_hex(point) + R"(","assurance":"keychain"})");
  // Both readers accept a trailing newline, keep the base64url text as read, and refuse each
  // other's text.
  const auto readKey = parsePublicKeyAnswer(key + "\n");
  ASSERT_TRUE(readKey);
  EXPECT_EQ(readKey->publicKey.size(), 87u);
  EXPECT_EQ(readKey->fingerprint, sha256_hex(point));
  EXPECT_EQ(parsePublicKeyAnswer(publicKeyAnswerText(point, "secure-enclave"))->assurance, KeyAssurance::secureEnclave);

  const std::string signed_ = signatureAnswerText(signature);
  EXPECT_EQ(signed_, R"({"format":"vorlune-installation-signature","schema":1,"signature":")" +
                         base64url_encode(signature) + "\"}");
  ASSERT_TRUE(parseSignatureAnswer(signed_ + "\n"));
  EXPECT_EQ(parseSignatureAnswer(signed_)->signature.size(), 86u);
  EXPECT_FALSE(parseSignatureAnswer(key));
  EXPECT_FALSE(parsePublicKeyAnswer(signed_));
}

}  // namespace
}  // namespace vorlune::formats
