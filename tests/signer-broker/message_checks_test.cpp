/*
 * Tests the broker's signing-message checks: validCommonSigningMessage on whole messages,
 * validWorkChildAttestation on a parsed attestation with a proof size, and the helpers
 * decodeBase64URL, canonicalUnsignedInteger and the pattern matchers. Each refusal test first
 * asserts that a message from the builders is accepted, then changes one thing per case, so a
 * failing case names the rule that no longer holds. Malformed JSON inside a message is expected to
 * throw JSONReaderFailure, while deep but well-formed nesting must return a result.
 */
#include "signer/broker/message_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message_builders.h"

namespace vorlune::signer {
namespace {

using namespace vorlune::signer::testing;

// Views the string's bytes without copying; the span is valid only while text lives, which each
// use here keeps within one expression.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Always checks against kFingerprint and kPublicKey, the values the builders write by default.
bool accepts(const std::string& message) {
  return validCommonSigningMessage(bytesOf(message), kFingerprint, kPublicKey);
}

std::string providerMessage(const Json& attestationValue) {
  return deviceProof(kWorkChildTag, attestationValue.dump());
}

TEST(MessageChecks, AcceptsEveryKind) {
  EXPECT_TRUE(accepts(admissionProof("enroll", "-")));
  EXPECT_TRUE(accepts(admissionProof("recover", std::string(64, 'f'))));
  for (const auto& kind : kOtherKinds) {
    // Members other than format are not judged for these kinds, so an arbitrary array next to it
    // is expected to pass.
    const Json payload{{"format", kind.format}, {"anything", {1, "two", nullptr}}};
    EXPECT_TRUE(accepts(deviceProof(kind.tag, payload.dump()))) << kind.tag;
  }
  // Requester and verifier attestations carry a null manifest, while the provider one below needs
  // a manifest text and its digest.
  EXPECT_TRUE(accepts(deviceProof(kWorkChildTag, attestation("requester").dump())));
  EXPECT_TRUE(accepts(deviceProof(kWorkChildTag, attestation("verifier").dump())));
  EXPECT_TRUE(accepts(providerMessage(providerAttestation(resultManifest()))));
}

TEST(MessageChecks, AdmissionProofIsJudgedOnlyAsSuch) {
  // A valid device proof after the admission line does not make it acceptable.
  const std::string admissionThenProof =
      "vorlune-ravave-dozized-admission-proof-v2\n" +
      deviceProof("VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1", R"({"format":"vorlune-ravave-dozized-work-poll"})");
  EXPECT_FALSE(accepts(admissionThenProof));
}

TEST(MessageChecks, RefusesAdmissionProofs) {
  const std::string good = admissionProof("enroll", "-");
  std::string withNul = good;
  // Byte 60 is the UUID's first hyphen: the 41-character header, its line feed, 'ai', 'enroll' and
  // their line feeds bring the UUID's start to byte 52.
  withNul[60] = '\0';
  std::string nonAscii = good;
  // 0xC3 at the same place covers bytes above 0x7F, not just NUL.
  nonAscii[60] = '\xC3';
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"extra line feed (9 pieces)", good + "\n"},
      {"missing last line feed", good.substr(0, good.size() - 1)},
      {"enroll with digest", admissionProof("enroll", std::string(64, 'f'))},
      {"recover with dash", admissionProof("recover", "-")},
      {"recover with upper-case digest", admissionProof("recover", std::string(64, 'F'))},
      {"unknown mode", admissionProof("renew", "-")},
      {"other fingerprint", admissionProof("enroll", "-", std::string(64, 'b'))},
      {"NUL after the first line", withNul},
      {"non-ASCII byte", nonAscii},
      {"namespace word",
       [&] {
         std::string s = good;
         // Only the namespace word changes; compare 'brio', which is accepted at the end of this
         // test.
         s.replace(s.find("\nai\n"), 4, "\nbr\n");
         return s;
       }()},
      {"UUID version 6",
       [&] {
         std::string s = good;
         // The version digit goes from 4 to 6; the pattern test accepts versions 1 and 5 and
         // refuses 0 and 6.
         s.replace(s.find("-4444-b"), 7, "-6444-b");
         return s;
       }()},
      {"UUID variant c",
       [&] {
         std::string s = good;
         // The variant digit goes from b to c; 8 and b pass the pattern test, c does not.
         s.replace(s.find("-b444-"), 6, "-c444-");
         return s;
       }()},
      {"nine-digit time",
       [&] {
         std::string s = good;
         // Exactly ten digits are required, so a shorter time is refused even though it is a
         // number.
         s.replace(s.find("1700000000"), 10, "170000000");
         return s;
       }()},
      {"nonce with spare bits",
       [&] {
         std::string s = good;
         // 32 bytes encode to 43 characters, 258 bits, so the last character carries 2 spare bits;
         // A leaves them zero and B sets one.
         s.replace(s.find("HyA\n"), 4, "HyB\n");
         return s;
       }()},
      {"nonce of zero bytes",
       [&] {
         std::string s = good;
         // Forty-three 'A's decode to 32 zero bytes, which the nonce rule refuses.
         s.replace(s.find("AQID"), 43, std::string(43, 'A'));
         return s;
       }()},
      {"nonce with padding",
       [&] {
         std::string s = good;
         // One '=' is the usual padding for 32 bytes, yet any padding is refused.
         s.replace(s.find("HyA\n"), 4, "HyA=\n");
         return s;
       }()},
      {"first line only", "vorlune-ravave-dozized-admission-proof-v2\n"},
  };
  EXPECT_TRUE(accepts(good));
  // Every case must be refused; the streamed name shows which one was accepted.
  for (const auto& [name, message] : cases) EXPECT_FALSE(accepts(message)) << name;
  EXPECT_TRUE(accepts(admissionProof("recover", std::string(64, 'f'))));
  std::string brio = good;
  brio.replace(brio.find("\nai\n"), 4, "\nbrio\n");
  // 'brio' is expected to pass in the same line where 'br' failed.
  EXPECT_TRUE(accepts(brio));
}

TEST(MessageChecks, RefusesTagsAndEnvelopes) {
  const std::string pollTag = "VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1";
  const std::string pollPayload = R"({"format":"vorlune-ravave-dozized-work-poll"})";
  const std::string good = deviceProof(pollTag, pollPayload);
  const std::string envelopeText = envelopeFor(pollPayload).dump();
  auto withEnvelope = [&](const Json& envelope) { return deviceProofWithEnvelope(pollTag, envelope); };
  auto envelopeWith = [&](const char* name, const Json& value) {
    Json e = envelopeFor(pollPayload);
    e[name] = value;
    return withEnvelope(e);
  };
  auto payloadAs = [&](const std::string& text) {
    Json e = envelopeFor(pollPayload);
    e["payload"] = text;
    return withEnvelope(e);
  };
  std::string lowerTag = good;
  // Lowers only the tag's bytes; the envelope after the NUL stays as built.
  for (std::size_t i = 0; i < pollTag.size(); ++i) lowerTag[i] = static_cast<char>(std::tolower(lowerTag[i]));
  Json seventh = envelopeFor(pollPayload);
  // The six required members stay correct, so only the added seventh can cause the refusal.
  seventh["extra"] = 1;
  Json missing = envelopeFor(pollPayload);
  // Removing algorithm leaves five members.
  missing.erase("algorithm");
  const std::string payload64 = b64(pollPayload);

  // Each case differs from good in one respect. 'members out of order' is written by hand because
  // nlohmann's default object would re-sort it. 'payload outside alphabet' puts the
  // standard-alphabet '+' at character 8.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"unknown tag", deviceProof("VORLUNE-RAVAVE-DOZIZED-WORK-PULL-V1", pollPayload)},
      {"tag without NUL", pollTag + envelopeText + "\n"},
      {"tag in lower case", lowerTag},
      {"tag and NUL only", pollTag + std::string(1, '\0')},
      {"tag only", pollTag},
      {"empty message", ""},
      {"space after a colon",
       [&] {
         std::string s = good;
         // 12 is the length of "algorithm": with its quotes and colon, so the space lands right
         // after the colon, where a compact dump writes none.
         s.insert(s.find("\"algorithm\":") + 12, " ");
         return s;
       }()},
      {"members out of order",
       pollTag + std::string(1, '\0') + R"({"device_key_fingerprint":")" + kFingerprint +
           R"(","algorithm":"ecdsa-p256-sha256","format":"vorlune-ravave-dozized-device-proof","payload":")" +
           payload64 + R"(","public_key":")" + kPublicKey + R"(","schema_version":1})" + "\n"},
      {"missing closing line feed", good.substr(0, good.size() - 1)},
      {"two closing line feeds", good + "\n"},
      {"seventh member", withEnvelope(seventh)},
      {"five members", withEnvelope(missing)},
      {"schema_version as string", envelopeWith("schema_version", "1")},
      {"schema_version 2", envelopeWith("schema_version", 2)},
      {"schema_version true", envelopeWith("schema_version", true)},
      {"other algorithm", envelopeWith("algorithm", "ecdsa-p384-sha384")},
      {"other envelope format", envelopeWith("format", "vorlune-ravave-dozized-device-proof-v2")},
      {"other fingerprint", envelopeWith("device_key_fingerprint", std::string(64, 'b'))},
      {"other public key", envelopeWith("public_key", "C" + kPublicKey.substr(1))},
      {"payload not a string", envelopeWith("payload", Json::object())},
      {"payload with padding", payloadAs(payload64 + "==")},
      {"payload outside alphabet", payloadAs(payload64.substr(0, 8) + "+" + payload64.substr(9))},
      {"payload empty", payloadAs("")},
      {"payload of another kind", deviceProof(pollTag, R"({"format":"vorlune-ravave-dozized-object-read"})")},
      {"payload without format", deviceProof(pollTag, R"({"kind":"vorlune-ravave-dozized-work-poll"})")},
      {"payload format not a string", deviceProof(pollTag, R"({"format":1})")},
      {"payload not an object", deviceProof(pollTag, R"(["vorlune-ravave-dozized-work-poll"])")},
      {"payload with its own line feed", deviceProof(pollTag, pollPayload + "\n")},
      {"payload not canonical", deviceProof(pollTag, R"({"format": "vorlune-ravave-dozized-work-poll"})")},
      {"envelope not an object", pollTag + std::string(1, '\0') + "[]\n"},
  };
  EXPECT_TRUE(accepts(good));
  for (const auto& [name, message] : cases) EXPECT_FALSE(accepts(message)) << name;

  // Spare bits: a payload whose length leaves spare bits, with the last character changed so
  // that they are not zero.
  const std::string odd = R"({"format":"vorlune-ravave-dozized-work-poll","x":12})";  // 52 bytes: 4 spare bits
  // 52 bytes are 17 groups of 3 plus 1, so the unpadded text is 68 + 2 = 70 characters and 70 % 4
  // is 2; one byte's 8 bits in two characters' 12 leaves 4 spare.
  ASSERT_EQ(b64(odd).size() % 4, 2u);
  std::string spare = b64(odd);
  ASSERT_TRUE(accepts(deviceProof(pollTag, odd)));
  // With the spare bits zero, the last character is A, Q, g or w, and adding one gives B, R, h or
  // x. That keeps the data bits and sets the lowest spare bit, so only the spare-bit rule can
  // refuse it.
  spare.back() = static_cast<char>(spare.back() + 1);
  EXPECT_FALSE(accepts(payloadAs(spare)));
}

TEST(MessageChecks, ReaderFailuresPassThrough) {
  const std::string pollTag = "VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1";
  // The envelope text is cut short, so reading it throws instead of the check returning false.
  EXPECT_THROW(accepts(pollTag + std::string(1, '\0') + "{\"a\":\n"), JSONReaderFailure);
  // Here the envelope is well formed and the payload decodes to truncated JSON; that reader
  // failure also reaches the caller.
  EXPECT_THROW(accepts(deviceProof(pollTag, "{\"format\":")), JSONReaderFailure);
}

// Each case changes one thing in a valid provider attestation or its manifest.
TEST(MessageChecks, RefusesWorkChildAttestations) {
  using Edit = std::function<void(Json & attestation, Json & manifest)>;
  // Cases that touch a value held by both objects change it in both, so a mismatch between them is
  // not what refuses them.
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"issued_unix 0",
       [](Json& a, Json& m) {
         // Completed and started are zeroed too, so issued still equals completed and only the
         // zero value is at issue.
         a["issued_unix"] = 0;
         m["completed_unix"] = 0;
         m["started_unix"] = 0;
       }},
      {"issued_unix 2^53",
       [](Json& a, Json& m) {
         // 2^53 is the first value canonicalUnsignedInteger refuses; completed moves with it so
         // issued and completed still agree.
         a["issued_unix"] = 9007199254740992ull;
         m["completed_unix"] = 9007199254740992ull;
       }},
      {"issued_unix as string", [](Json& a, Json&) { a["issued_unix"] = "1700000000"; }},
      {"issued_unix negative", [](Json& a, Json&) { a["issued_unix"] = -1700000000; }},
      {"lease_generation 0",
       [](Json& a, Json& m) {
         a["lease_generation"] = 0;
         m["lease_generation"] = 0;
       }},
      {"lease_generation as string", [](Json& a, Json&) { a["lease_generation"] = "3"; }},
      {"schema_version 2", [](Json& a, Json&) { a["schema_version"] = 2; }},
      {"schema_version string", [](Json& a, Json&) { a["schema_version"] = "1"; }},
      {"fifteenth member", [](Json& a, Json&) { a["extra"] = nullptr; }},
      {"missing member", [](Json& a, Json&) { a.erase("account_ref"); }},
      {"financial scope", [](Json& a, Json&) { a["financial_scope"] = "parent"; }},
      {"other fingerprint", [](Json& a, Json&) { a["device_key_fingerprint"] = std::string(64, 'b'); }},
      {"account_ref upper case", [](Json& a, Json&) { a["account_ref"] = std::string(64, 'A'); }},
      {"work partition short",
       [](Json& a, Json& m) {
         a["work_partition_sha256"] = std::string(63, '8');
         m["work_partition_sha256"] = std::string(63, '8');
       }},
      {"job_id upper case",
       [](Json& a, Json& m) {
         a["job_id"] = "11111111-1111-4111-8111-11111111111A";
         m["job_id"] = a["job_id"];
       }},
      {"lease_id variant",
       [](Json& a, Json& m) {
         a["lease_id"] = "22222222-2222-4222-7222-222222222222";
         m["lease_id"] = a["lease_id"];
       }},
      {"unknown role", [](Json& a, Json&) { a["role"] = "consumer"; }},
      {"role not a string", [](Json& a, Json&) { a["role"] = 1; }},
      {"provider without manifest", [](Json& a, Json&) { a["result_manifest_document"] = nullptr; }},
      {"manifest format", [](Json&, Json& m) { m["format"] = "vorlune-ravave-dozized-work-child-result"; }},
      {"manifest schema_version string", [](Json&, Json& m) { m["schema_version"] = "1"; }},
      {"manifest financial scope", [](Json&, Json& m) { m["financial_scope"] = "full"; }},
      {"manifest fingerprint", [](Json&, Json& m) { m["provider_device_key_fingerprint"] = std::string(64, 'b'); }},
      {"manifest job_id differs", [](Json&, Json& m) { m["job_id"] = "11111111-1111-4111-8111-111111111112"; }},
      {"manifest parent differs", [](Json&, Json& m) { m["parent_job_id"] = "33333333-3333-4333-a333-333333333334"; }},
      {"manifest lease differs", [](Json&, Json& m) { m["lease_id"] = "22222222-2222-4222-9222-222222222223"; }},
      {"manifest partition differs", [](Json&, Json& m) { m["work_partition_sha256"] = std::string(64, '0'); }},
      {"manifest lease generation differs", [](Json&, Json& m) { m["lease_generation"] = 4; }},
      {"manifest lease generation string", [](Json&, Json& m) { m["lease_generation"] = "3"; }},
      {"completed differs from issued", [](Json&, Json& m) { m["completed_unix"] = 1700000001; }},
      {"expires equals completed", [](Json&, Json& m) { m["expires_unix"] = 1700000000; }},
      {"started after completed", [](Json&, Json& m) { m["started_unix"] = 1700000001; }},
      {"started 0", [](Json&, Json& m) { m["started_unix"] = 0; }},
      {"expires 2^53", [](Json&, Json& m) { m["expires_unix"] = 9007199254740992ull; }},
      {"manifest digest upper case", [](Json&, Json& m) { m["runner_revision_sha256"] = std::string(64, 'A'); }},
      {"manifest outcome", [](Json&, Json& m) { m["outcome"] = "FAILED"; }},
      {"output_manifest array", [](Json&, Json& m) { m["output_manifest"] = Json::array(); }},
      {"output_key_envelopes object", [](Json&, Json& m) { m["output_key_envelopes"] = Json::object(); }},
      {"manifest extra member", [](Json&, Json& m) { m["extra"] = 1; }},
      {"manifest missing member", [](Json&, Json& m) { m.erase("outcome"); }},
  };
  // The unedited pair must pass, so each refusal below comes from its edit alone.
  ASSERT_TRUE(accepts(providerMessage(providerAttestation(resultManifest()))));
  for (const auto& [name, edit] : cases) {
    Json manifest = resultManifest();
    Json a = attestation("provider");
    edit(a, manifest);
    // Rebuilding from the edited manifest keeps its text and result_sha256 consistent, so manifest
    // edits are judged on content, not on a digest mismatch.
    Json built = providerAttestation(manifest);
    // Copies every edited attestation member, added ones included, except the two that
    // providerAttestation computed.
    for (auto& [key, value] : a.items()) {
      if (key != "result_manifest_document" && key != "result_sha256") built[key] = value;
    }
    // The copy above skips result_manifest_document, so the 'provider without manifest' case has
    // to be carried over here.
    if (a.contains("result_manifest_document") && a["result_manifest_document"].is_null()) {
      built["result_manifest_document"] = nullptr;
    }
    // Copying cannot remove a member, so the one deletion an attestation edit makes is mirrored
    // here.
    if (!a.contains("account_ref")) built.erase("account_ref");
    EXPECT_FALSE(accepts(providerMessage(built))) << name;
  }
}

TEST(MessageChecks, TimeBoundsThatAreAccepted) {
  Json manifest = resultManifest();
  // A started time equal to completed is allowed; only one after completed is refused.
  manifest["started_unix"] = manifest["completed_unix"];
  EXPECT_TRUE(accepts(providerMessage(providerAttestation(manifest))));

  Json a = attestation("requester");
  // 2^53 - 1 is the largest accepted integer and 2^53 the first refused.
  a["issued_unix"] = 9007199254740991ull;
  EXPECT_TRUE(accepts(deviceProof(kWorkChildTag, a.dump())));
  a["issued_unix"] = 9007199254740992ull;
  EXPECT_FALSE(accepts(deviceProof(kWorkChildTag, a.dump())));
  a["issued_unix"] = 1;
  EXPECT_TRUE(accepts(deviceProof(kWorkChildTag, a.dump())));
  // nlohmann dumps the double as 1.0, which is refused although its value is the integer 1.
  a["issued_unix"] = 1.0;
  EXPECT_FALSE(accepts(deviceProof(kWorkChildTag, a.dump())));
}

TEST(MessageChecks, ManifestDigestCoversTheClosingLineFeed) {
  const Json manifest = resultManifest();
  Json a = providerAttestation(manifest);
  // The digest now omits the closing line feed while the document keeps it, so the two disagree.
  a["result_sha256"] = sha256_hex(manifest.dump());
  EXPECT_FALSE(accepts(providerMessage(a)));
  // A manifest text without its closing line feed is not canonical either.
  a["result_manifest_document"] = manifest.dump();
  EXPECT_FALSE(accepts(providerMessage(a)));
}

TEST(MessageChecks, RoleDecidesManifestAndProofSize) {
  Json verifierWithManifest = providerAttestation(resultManifest());
  // A verifier must carry a null manifest, so a valid provider attestation fails once only its
  // role changes.
  verifierWithManifest["role"] = "verifier";
  EXPECT_FALSE(accepts(providerMessage(verifierWithManifest)));

  const Json requester = attestation("requester");
  const Json provider = providerAttestation(resultManifest());
  struct Size {
    const Json* payload;
    std::size_t proofBytes;
    bool accepted;
  };
  // The limits are 16384 bytes for a requester and 3145728 for a provider; each pair checks the
  // exact limit and one byte over.
  for (const Size& s : {Size{&requester, 16'384, true}, Size{&requester, 16'385, false},
                        Size{&provider, 3'145'728, true}, Size{&provider, 3'145'729, false}}) {
    // Called directly with a proof size, so the size rule is tested without building a message of
    // that length.
    EXPECT_EQ(validWorkChildAttestation(*s.payload, s.proofBytes, kFingerprint), s.accepted) << s.proofBytes;
  }
}

// A manifest text of exactly the limit passes the size rule; one byte more is refused.
TEST(MessageChecks, ManifestSizeLimit) {
  auto withPadding = [](std::size_t manifestBytes) {
    Json manifest = resultManifest();
    // base is the canonical manifest text with its closing line feed, while output_manifest is
    // still {}.
    const std::size_t base = manifest.dump().size() + 1;
    // The characters "pad":"" add 8 to the {}, so base + 8 + the padding equals manifestBytes; for
    // base 1000 and manifestBytes 1100 the padding is 92 x's. manifestBytes must be at least base
    // + 8, because the subtraction is unsigned.
    manifest["output_manifest"] =
        Json{{"pad", std::string(manifestBytes - base - 8, 'x')}};  // {} becomes {"pad":"..."}
    const std::string text = manifest.dump() + "\n";
    EXPECT_EQ(text.size(), manifestBytes);
    return providerAttestation(manifest);
  };
  // A proof size of 1000 keeps the proof limit out of the way, so only the manifest limit decides.
  EXPECT_TRUE(validWorkChildAttestation(withPadding(kMaximumManifestBytes), 1000, kFingerprint));
  EXPECT_FALSE(validWorkChildAttestation(withPadding(kMaximumManifestBytes + 1), 1000, kFingerprint));
  // And through the whole message, where the envelope stays under the provider's proof limit.
  EXPECT_TRUE(accepts(providerMessage(withPadding(kMaximumManifestBytes))));
}

TEST(MessageChecks, DeepNestingInAPayloadIsRefusedNotFatal) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string nested = R"({"format":"vorlune-ravave-dozized-work-poll","x":)";
  nested.append(kDepth, '[');
  nested.append(kDepth, ']');
  nested += "}";
  // The unchanged payload holds only empty nested arrays and is expected to pass.
  EXPECT_TRUE(accepts(deviceProof("VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1", nested)));
  // nested.size() - 1 - kDepth is the index of the first ']', so '1.5' lands inside the innermost
  // array; the check must then return a refusal rather than throw or crash.
  nested.insert(nested.size() - 1 - kDepth, "1.5");
  EXPECT_FALSE(accepts(deviceProof("VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1", nested)));
}

TEST(DecodeBase64URL, StrictForm) {
  struct Case {
    std::string text;
    std::size_t maximum;
    bool requireNonzero;
    int expectedBytes;  // -1: refused
  };
  // The end of this test checks that this text decodes to the bytes 1 through 32.
  const std::string thirtyTwo = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
  // A length of 4k+1 characters cannot come from whole bytes. 2, 3 and 4 characters give 1, 2 and
  // 3 bytes. 'AB' fails on a set spare bit, '+/AA' on the standard alphabet, and 'AAAA' with
  // maximum 2 because its 3 bytes exceed it.
  const std::vector<Case> cases = {
      {thirtyTwo, 32, true, 32},
      {thirtyTwo + "A", 32, true, -1},                                 // 44 characters, length 4k
      {thirtyTwo + "AA", 32, true, -1},                                // 45 characters: 4k+1
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", 32, true, -1},  // 44 characters, 33 bytes
      {thirtyTwo.substr(0, 42) + "B", 32, true, -1},                   // spare bits set
      {thirtyTwo + "=", 32, true, -1},
      {std::string(43, 'A'), 32, true, -1},  // all zero, non-zero required
      {std::string(43, 'A'), 32, false, 32},
      {"", 32, false, -1},
      {"A", 32, false, -1},
      {"AA", 32, false, 1},
      {"AB", 32, false, -1},
      {"AAA", 32, false, 2},
      {"AAAA", 32, false, 3},
      {"AAAAA", 32, false, -1},
      {"+/AA", 32, false, -1},
      {"-_AA", 32, false, 3},
      {"AA AA", 32, false, -1},
      {"AA\nA", 32, false, -1},
      {"AAAA", 2, false, -1},  // longer than the bound for 2 bytes
      {"AAA", 2, false, 2},
  };
  for (const Case& c : cases) {
    const auto decoded = decodeBase64URL(c.text, c.maximum, c.requireNonzero);
    EXPECT_EQ(decoded ? static_cast<int>(decoded->size()) : -1, c.expectedBytes) << c.text;
  }
  const auto bytes = decodeBase64URL(thirtyTwo, 32, true);
  ASSERT_TRUE(bytes);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ((*bytes)[i], i + 1);
}

TEST(CanonicalUnsignedInteger, OnlyIntegersBelowTwoToThe53) {
  // Only unsigned integers below 2^53 give a value; a negative int, the double 1.0, a bool, a
  // string, null and an array all give nullopt.
  const std::vector<std::pair<Json, std::optional<std::uint64_t>>> cases = {
      {Json(0), 0},
      {Json(1u), 1},
      {Json(9007199254740991ull), 9007199254740991ull},
      {Json(9007199254740992ull), std::nullopt},
      {Json(-1), std::nullopt},
      {Json(1.0), std::nullopt},
      {Json(true), std::nullopt},
      {Json("1"), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(canonicalUnsignedInteger(&value), expected) << value;
  // A null pointer also gives nullopt.
  EXPECT_EQ(canonicalUnsignedInteger(nullptr), std::nullopt);
}

TEST(Patterns, WholeValueMatches) {
  // Versions 1 and 5 with variants 8 and b pass; the loop refuses versions 0 and 6, variant c,
  // upper-case hex, a trailing line feed and a wrong separator.
  EXPECT_TRUE(isLowerUUID("01234567-89ab-1cde-8f01-23456789abcd"));
  EXPECT_TRUE(isLowerUUID("01234567-89ab-5cde-bf01-23456789abcd"));
  for (const char* bad : {"01234567-89ab-0cde-8f01-23456789abcd", "01234567-89ab-6cde-8f01-23456789abcd",
                          "01234567-89ab-1cde-cf01-23456789abcd", "01234567-89AB-1cde-8f01-23456789abcd",
                          "01234567-89ab-1cde-8f01-23456789abcd\n", "01234567089ab-1cde-8f01-23456789abcd"}) {
    EXPECT_FALSE(isLowerUUID(bad)) << bad;
  }
  EXPECT_TRUE(isLowerHex64(std::string(64, 'f')));
  // Each matcher must match the whole text, so one extra line feed or character is refused.
  EXPECT_FALSE(isLowerHex64(std::string(64, 'f') + "\n"));
  EXPECT_FALSE(isLowerHex64(std::string(63, 'f') + "g"));
  EXPECT_TRUE(isTenDigits("0123456789"));
  EXPECT_FALSE(isTenDigits("012345678"));
  EXPECT_FALSE(isTenDigits("012345678a"));
  // The 43-character check accepts '-' and '_' and refuses '='.
  EXPECT_TRUE(isBase64URLText43(std::string(42, '-') + "_"));
  EXPECT_FALSE(isBase64URLText43(std::string(42, '-') + "="));
}

}  // namespace
}  // namespace vorlune::signer
