/*
 * Tests the broker's command runner by building a scripted keychain, a store over it and a
 * backend, then calling broker::run with an argument list, an in-memory reader and a writer that
 * captures output. The fixture's run helper checks that a successful command writes exactly one
 * newline-terminated line in a single write and that a failed one writes nothing. It returns the
 * exception text, so cases compare against failure descriptions. Tests plant keys or secrets
 * straight into the inner keychain, then check item counts and call counters to see what the
 * broker created or looked up. The last tests drive readInputFrom on temporary files to check its
 * size limit and how far it reads.
 */
#include "signer/broker/broker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "common/text.h"
#include "crypto_helpers.h"
#include "message_builders.h"
#include "planting.h"
#include "scripted_keychain.h"
#include "signer/broker/failures.h"
#include "signer/broker/keychain_store.h"
#include "signer/broker/message_checks.h"

namespace vorlune::signer {
namespace {

using namespace vorlune::signer::testing;
namespace broker = RavaveDozizedNativeBroker;
using platform::KeychainStore;

const std::string kTokenText = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";  // 32 bytes 1..32

// Reads like standard input would: the same limits, from an in-memory text.
broker::ReadInput inputOf(std::string text, int* reads = nullptr) {
  // The lambda owns a moved copy of the text, so the reader stays valid after inputOf returns; the
  // optional counter lets a test prove a command never called it.
  return [text = std::move(text), reads](std::int64_t maximumBytes) {
    if (reads != nullptr) ++*reads;
    // Mirrors the real reader's limits: empty text or text longer than maximumBytes throws
    // invalidArguments, e.g. 45 bytes against a maximum of 44.
    if (text.empty() || static_cast<std::int64_t>(text.size()) > maximumBytes) {
      throw BrokerFailure(RavaveDozizedBrokerError::invalidArguments);
    }
    return ZeroizingBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
}

class BrokerTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the store must follow the keychain it wraps
  // and the backend must follow the store.
  ScriptedKeychain keychain;
  RavaveDozizedKeychainStore store{keychain};
  RavaveDozizedBackend backend = store.backend(kLocalInstallationTagPrefix);
  // A fresh key for each test; the broker can only see it after plantInstallation puts it into the
  // keychain.
  std::unique_ptr<platform::PrivateKey> installationKey = platform::PrivateKey::generateP256();
  std::string output;
  int writes = 0;

  // Each call appends to output and counts one write; run resets both before every command so
  // results never mix between commands.
  broker::WriteOutput writer() {
    return [this](std::span<const std::uint8_t> bytes) {
      ++writes;
      output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
  }

  // Runs one command; the failure's description, or "" on success.
  std::string run(std::vector<std::string> arguments, const std::string& input = "") {
    output.clear();
    writes = 0;
    try {
      // The default input is empty, so a command that does read input fails with invalidArguments
      // unless the test supplies text.
      broker::run(arguments, backend, inputOf(input), writer());
      EXPECT_EQ(writes, 1);
      EXPECT_FALSE(output.empty());
      EXPECT_EQ(output.back(), '\n');
      // The first line feed being the last byte means the answer is exactly one line.
      EXPECT_EQ(output.find('\n'), output.size() - 1);  // one line
      return "";
    } catch (const std::exception& e) {
      // Any std::exception is turned into its description; output must still be empty, so the
      // answer is written only after everything succeeded.
      EXPECT_TRUE(output.empty()) << "nothing is written before the answer is complete";
      return e.what();
    }
  }

  // Parses whatever the last successful run wrote.
  Json answer() const { return Json::parse(output); }

  void plantInstallation() {
    // An ASSERT failure here returns only from this helper, so the calling test goes on running.
    ASSERT_EQ(plantInstallationKey(keychain.inner(), *installationKey), KeychainStatus::success);
  }

  Json identity() {
    EXPECT_EQ(run({"ravave-dozized-identity", "--installation-id", installationID()}), "");
    return answer();
  }
};

// Descriptions are computed once and compared with what run returns.
const std::string kInvalid = failureText(RavaveDozizedBrokerError::invalidArguments);
const std::string kKeyUnavailable = failureText(RavaveDozizedBrokerError::keyUnavailable);

TEST_F(BrokerTest, ArgumentsAreRefusedBeforeAnyKeyIsTouched) {
  const std::string id = installationID();
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"no command", {}},
      {"odd option words", {"ravave-dozized-identity", "--installation-id"}},
      {"name without dashes", {"ravave-dozized-identity", "installation-id", id}},
      {"repeated name", {"ravave-dozized-identity", "--installation-id", id, "--installation-id", id}},
      {"empty value", {"ravave-dozized-identity", "--installation-id", ""}},
      {"unknown command", {"ravave-dozized-identities", "--installation-id", id}},
      {"command in other case", {"RAVAVE-DOZIZED-IDENTITY", "--installation-id", id}},
      {"extra option", {"ravave-dozized-identity", "--installation-id", id, "--nonce", kTokenText}},
      {"missing option", {"ravave-dozized-installation-sign", "--installation-id", id}},
      {"sign with an option", {"ravave-dozized-sign", "--installation-id", id}},
      {"upper-case identifier",
       {"ravave-dozized-identity", "--installation-id", "0F1E2D3C-4B5A-4697-8A8B-9C0D1E2F3A4B"}},
      {"identifier version 6",
       {"ravave-dozized-identity", "--installation-id", "0f1e2d3c-4b5a-6697-8a8b-9c0d1e2f3a4b"}},
      {"value that is an option name", {"ravave-dozized-recovery-read", "--installation-id", "--installation-id"}},
  };
  // Each case carries its name into the failure message, so a refused case that slipped through is
  // easy to find.
  for (const auto& [name, arguments] : cases) EXPECT_EQ(run(arguments), kInvalid) << name;
  // Zero lookups of keys or passwords shows that every argument check runs before the keychain is
  // used.
  EXPECT_EQ(keychain.calls(KeychainOperation::findKeys) + keychain.calls(KeychainOperation::findPassword), 0);
}

TEST_F(BrokerTest, IdentityNeedsTheInstallationKeyAndCreatesNothingWithoutIt) {
  // With nothing planted the command fails and the empty counts show it created neither key nor
  // password.
  EXPECT_EQ(run({"ravave-dozized-identity", "--installation-id", installationID()}), kKeyUnavailable);
  EXPECT_EQ(keychain.inner().keyCount(), 0u);
  EXPECT_EQ(keychain.inner().passwordCount(), 0u);
}

TEST_F(BrokerTest, IdentityCreatesTheKeysOnceAndAnswersTheSameAfterwards) {
  plantInstallation();
  const Json first = identity();
  const std::string firstBytes = output;
  // Two keys and one password after the first run; the second run below keeps these counts, so
  // existing items are found, not recreated.
  EXPECT_EQ(keychain.inner().keyCount(), 2u);       // installation + signing
  EXPECT_EQ(keychain.inner().passwordCount(), 1u);  // transport
  EXPECT_EQ(first.dump() + "\n", firstBytes);       // compact, keys ascending, one line feed
  EXPECT_EQ(first["format"], "vorlune-ravave-dozized-native-identity");
  EXPECT_EQ(first["schema_version"], 1);
  EXPECT_EQ(first["installation_id"], installationID());
  const auto installationPoint = *installationKey->publicPoint();
  EXPECT_EQ(first["installation_signing_key"]["public_key"], base64url_encode(installationPoint));
  EXPECT_EQ(first["installation_signing_key"]["fingerprint"], sha256_hex(installationPoint));
  EXPECT_EQ(first["installation_signing_key"]["assurance"], "keychain");
  // 87 unpadded base64url characters encode 65 bytes, since 65 * 4 / 3 rounds up to 87.
  EXPECT_EQ(first["common_signing_key"]["public_key"].get<std::string>().size(), 87u);
  EXPECT_EQ(first["common_signing_key"]["assurance"], "keychain");
  // 43 characters encode 32 bytes, as 32 * 4 / 3 rounds up to 43.
  EXPECT_EQ(first["transport_key"]["public_key"].get<std::string>().size(), 43u);
  EXPECT_EQ(first["transport_key"]["fingerprint"],
            sha256_hex(unbase64(first["transport_key"]["public_key"].get<std::string>())));

  identity();
  // A second run gives byte-identical output, so nothing in the answer varies between runs.
  EXPECT_EQ(output, firstBytes);
  EXPECT_EQ(keychain.inner().keyCount(), 2u);
}

TEST_F(BrokerTest, SigningKeyIsCreatedBeforeTheTransportKey) {
  plantInstallation();
  // Scripts the keychain so that adding a password fails with ioFailure, which hits the transport
  // key after the signing key exists.
  keychain.failOn(KeychainOperation::addPassword, 1, KeychainStatus::ioFailure);
  EXPECT_EQ(run({"ravave-dozized-identity", "--installation-id", installationID()}), kKeyUnavailable);
  // The new signing key stays behind; the next run finds it and adds only the transport key.
  EXPECT_EQ(keychain.inner().keyCount(), 2u);
  EXPECT_EQ(keychain.inner().passwordCount(), 0u);
  // Exactly one key under the current tag, data-protection store and shared group shows the
  // signing key was left in place.
  const auto signing = keysIn(keychain.inner(), currentTag(), KeychainStore::dataProtection, kSharedGroup);
  ASSERT_EQ(signing.size(), 1u);
  const Json id = identity();
  // The retried identity reports that same leftover key instead of making a new one.
  EXPECT_EQ(unbase64(id["common_signing_key"]["public_key"]), *signing[0].key->publicPoint());
  EXPECT_EQ(keychain.inner().keyCount(), 2u);
  EXPECT_EQ(keychain.inner().passwordCount(), 1u);
}

TEST_F(BrokerTest, SignBeforeAnyIdentityFailsAndCreatesNothing) {
  plantInstallation();
  // Any failure will do here; the counts show only the planted installation key exists and
  // createKey was never called.
  EXPECT_NE(run({"ravave-dozized-sign"}, admissionProof("enroll", "-")), "");
  EXPECT_EQ(keychain.inner().keyCount(), 1u);
  EXPECT_EQ(keychain.inner().passwordCount(), 0u);
  EXPECT_EQ(keychain.calls(KeychainOperation::createKey), 0);
}

TEST_F(BrokerTest, SignsEveryRecognisedKindAndTheSignaturesVerify) {
  plantInstallation();
  const Json id = identity();
  const std::string fingerprint = id["common_signing_key"]["fingerprint"];
  const std::string publicKey = id["common_signing_key"]["public_key"];
  const std::vector<std::uint8_t> point = unbase64(publicKey);

  // Wraps a payload in an envelope bound to this identity's fingerprint and public key, then tags
  // it as a device proof of the given kind.
  auto withKey = [&](std::string payload, const std::string& tag) {
    return deviceProofWithEnvelope(tag, envelopeFor(payload, fingerprint, publicKey));
  };
  std::vector<std::string> messages = {admissionProof("enroll", "-", fingerprint),
                                       admissionProof("recover", std::string(64, '0'), fingerprint)};
  // One message for each recognised kind, then a requester and a provider attestation whose
  // fingerprints name this identity's key.
  for (const auto& kind : kOtherKinds) messages.push_back(withKey(Json{{"format", kind.format}}.dump(), kind.tag));
  Json requester = attestation("requester");
  requester["device_key_fingerprint"] = fingerprint;
  messages.push_back(withKey(requester.dump(), kWorkChildTag));
  Json manifest = resultManifest();
  manifest["provider_device_key_fingerprint"] = fingerprint;
  Json provider = providerAttestation(manifest);
  provider["device_key_fingerprint"] = fingerprint;
  messages.push_back(withKey(provider.dump(), kWorkChildTag));

  for (const std::string& message : messages) {
    ASSERT_EQ(run({"ravave-dozized-sign"}, message), "") << message.substr(0, 60);
    const Json a = answer();
    // The exact bytes fix key order and compactness: format, schema_version, signature, then one
    // line feed.
    EXPECT_EQ(output, "{\"format\":\"vorlune-ravave-dozized-native-signature\",\"schema_version\":1,\"signature\":\"" +
                          a["signature"].get<std::string>() + "\"}\n");
    // 86 characters encode 64 bytes, the raw signature length checked by verifyRawSignature.
    EXPECT_EQ(a["signature"].get<std::string>().size(), 86u);
    EXPECT_TRUE(verifyRawSignature(point, message, unbase64(a["signature"]))) << message.substr(0, 60);
  }
  // The same messages under another key's identity are refused.
  EXPECT_EQ(run({"ravave-dozized-sign"}, admissionProof("enroll", "-")), kInvalid);
}

TEST_F(BrokerTest, SignRefusesQuietlyAndDeepNestingEndsInFailureNotASignal) {
  plantInstallation();
  const Json id = identity();
  const std::string fingerprint = id["common_signing_key"]["fingerprint"];
  const std::string publicKey = id["common_signing_key"]["public_key"];

  // An envelope nested a million levels deep: parsed and refused, or refused by the reader.
  const std::string pollTag = "VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1";
  // The tag, a NUL separator, then a million opening and a million closing brackets; the sign
  // command must refuse it with invalidArguments, not crash.
  std::string deep = pollTag + std::string(1, '\0') + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "\n";
  EXPECT_EQ(run({"ravave-dozized-sign"}, deep), kInvalid);
  std::string unclosed = pollTag + std::string(1, '\0') + std::string(2'000'000, '[') + "\n";
  // Two million unclosed brackets may be refused by the reader's limit or by the parser, so only
  // failure is checked.
  EXPECT_NE(run({"ravave-dozized-sign"}, unclosed), "");
  // Here the nesting sits inside a well-formed envelope bound to this key, so it reaches the
  // payload checks.
  std::string payload = R"({"format":"vorlune-ravave-dozized-work-poll","x":)" + std::string(1'000'000, '[') + "1.5" +
                        std::string(1'000'000, ']') + "}";
  EXPECT_EQ(
      run({"ravave-dozized-sign"}, deviceProofWithEnvelope(pollTag, envelopeFor(payload, fingerprint, publicKey))),
      kInvalid);
  // The tag alone, with no separator or body, is refused.
  EXPECT_EQ(run({"ravave-dozized-sign"}, std::string("VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1")), kInvalid);
}

// A message of exactly the input limit reaches the checks and is signed.
TEST_F(BrokerTest, MessageOfExactlyTheLimitIsSigned) {
  plantInstallation();
  const Json id = identity();
  const std::string fingerprint = id["common_signing_key"]["fingerprint"];
  const std::string publicKey = id["common_signing_key"]["public_key"];
  // Only the length of target is used, as the size to hit.
  const std::string target(static_cast<std::size_t>(broker::kMaximumMessageBytes), '\0');
  std::string message;
  // Base64 lengths skip every 4k+1, so try the tags (whose lengths differ) until one fits.
  for (const auto& kind : kOtherKinds) {
    auto build = [&](std::size_t pad) {
      const Json payload{{"format", kind.format}, {"pad", std::string(pad, 'x')}};
      return deviceProofWithEnvelope(kind.tag, envelopeFor(payload.dump(), fingerprint, publicKey));
    };
    const std::size_t base = build(0).size();
    // Base64 turns 3 bytes into 4 characters, so the missing length times 3/4 estimates the pad;
    // the loops then step down and up to correct it.
    std::size_t pad = (target.size() - base) * 3 / 4;
    while (pad > 0 && build(pad).size() > target.size()) --pad;
    while (build(pad).size() < target.size()) ++pad;
    // If stepping up overshot, this tag cannot reach the exact size and the next kind is tried.
    if (build(pad).size() == target.size()) {
      message = build(pad);
      break;
    }
  }
  ASSERT_EQ(message.size(), target.size());
  ASSERT_EQ(run({"ravave-dozized-sign"}, message), "");
  EXPECT_TRUE(verifyRawSignature(unbase64(publicKey), message, unbase64(answer()["signature"])));
  // One byte past the limit is refused.
  EXPECT_EQ(run({"ravave-dozized-sign"}, message + "\n"), kInvalid);
}

TEST_F(BrokerTest, InstallationSignSignsTheAdmissionProof) {
  plantInstallation();
  const std::string body(64, 'c');
  ASSERT_EQ(run({"ravave-dozized-installation-sign", "--nonce", kTokenText, "--timestamp", "1700000000",
                 "--body-sha256", body, "--installation-id", installationID()}),
            "");
  // The signed proof is a fixed prefix, method, path, body hash, timestamp, nonce and installation
  // id, each ended by a line feed.
  const std::string proof = "vorlune-installation-proof-v1\nPOST\n/v1/compute/admission\n" + body + "\n1700000000\n" +
                            kTokenText + "\n" + installationID() + "\n";
  EXPECT_TRUE(verifyRawSignature(*installationKey->publicPoint(), proof, unbase64(answer()["signature"])));
  EXPECT_EQ(answer()["format"], "vorlune-ravave-dozized-native-signature");
  // Never creates a key.
  EXPECT_EQ(keychain.inner().keyCount(), 1u);
}

TEST_F(BrokerTest, InstallationSignRefusesBadValues) {
  plantInstallation();
  auto sign = [&](const std::string& nonce, const std::string& body = std::string(64, 'c'),
                  const std::string& time = "1700000000") {
    return run({"ravave-dozized-installation-sign", "--installation-id", installationID(), "--body-sha256", body,
                "--timestamp", time, "--nonce", nonce});
  };
  // A nonce is 43 base64url characters for 32 bytes; each variant breaks one rule: spare bits,
  // zero bytes, length, padding or alphabet.
  const std::vector<std::pair<const char*, std::string>> nonces = {
      {"spare bits set", kTokenText.substr(0, 42) + "B"}, {"32 zero bytes", std::string(43, 'A')},
      {"42 characters", kTokenText.substr(0, 42)},        {"44 characters", kTokenText + "A"},
      {"padding", kTokenText.substr(0, 42) + "="},        {"standard alphabet", "+" + kTokenText.substr(1)},
  };
  for (const auto& [name, nonce] : nonces) EXPECT_EQ(sign(nonce), kInvalid) << name;
  // Upper-case hex in the body hash is refused, as are timestamps of nine and eleven digits, while
  // ten digits pass on the next lines.
  EXPECT_EQ(sign(kTokenText, std::string(64, 'C')), kInvalid);
  EXPECT_EQ(sign(kTokenText, std::string(64, 'c'), "170000000"), kInvalid);
  EXPECT_EQ(sign(kTokenText, std::string(64, 'c'), "17000000000"), kInvalid);
  EXPECT_EQ(sign(kTokenText), "");
  // An installation id with no planted key fails as keyUnavailable, not as a bad argument.
  EXPECT_EQ(run({"ravave-dozized-installation-sign", "--installation-id", "1f1e2d3c-4b5a-4697-8a8b-9c0d1e2f3a4b",
                 "--body-sha256", std::string(64, 'c'), "--timestamp", "1700000000", "--nonce", kTokenText}),
            kKeyUnavailable);
}

TEST_F(BrokerTest, SharedSecretMatchesWhatThePeerComputes) {
  plantInstallation();
  X25519Peer peer;
  const std::string peerText = base64url_encode(peer.publicRaw());
  // Before any identity there is no transport key, and the password count shows this command does
  // not create one.
  EXPECT_NE(run({"ravave-dozized-x25519-shared-secret", "--peer-public-key", peerText}), "");  // no transport key yet
  EXPECT_EQ(keychain.inner().passwordCount(), 0u);

  const Json id = identity();
  ASSERT_EQ(run({"ravave-dozized-x25519-shared-secret", "--peer-public-key", peerText}), "");
  const Json a = answer();
  EXPECT_EQ(a["format"], "vorlune-ravave-dozized-shared-secret");
  EXPECT_EQ(a["schema_version"], 1);
  EXPECT_EQ(a["shared_secret"].get<std::string>().size(), 43u);
  // The peer's secret from the transport public key must equal the broker's answer.
  EXPECT_EQ(unbase64(a["shared_secret"]), peer.secretWith(unbase64(id["transport_key"]["public_key"])));
}

TEST_F(BrokerTest, SharedSecretRefusesZeroAndLowOrderPeers) {
  plantInstallation();
  identity();
  // Forty-three 'A' characters decode to an all-zero peer key.
  EXPECT_EQ(run({"ravave-dozized-x25519-shared-secret", "--peer-public-key", std::string(43, 'A')}), kInvalid);
  // Points of small order give an all-zero secret, which is never answered.
  for (const char* hex : {"0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                          "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    // The strings are known to be valid lower-case hex, so the optional is dereferenced directly.
    const auto bytes = *from_lower_hex(hex);
    EXPECT_NE(run({"ravave-dozized-x25519-shared-secret", "--peer-public-key", base64url_encode(bytes)}), "") << hex;
  }
}

TEST_F(BrokerTest, RecoveryTokenRoundTrip) {
  const std::string id = installationID();
  ASSERT_EQ(run({"ravave-dozized-recovery-read", "--installation-id", id}), "");
  // With nothing stored, present is false and no recovery_token field appears.
  EXPECT_EQ(output, "{\"format\":\"vorlune-ravave-dozized-recovery-token\",\"present\":false,\"schema_version\":1}\n");

  // A write needs the token followed by exactly one line feed; bare, CRLF, CR, zero, spare-bit and
  // empty inputs are refused and store nothing.
  EXPECT_EQ(run({"ravave-dozized-recovery-write", "--installation-id", id}, kTokenText), kInvalid);  // 43 bytes
  EXPECT_EQ(run({"ravave-dozized-recovery-write", "--installation-id", id}, kTokenText + "\r\n"), kInvalid);  // 45
  EXPECT_EQ(run({"ravave-dozized-recovery-write", "--installation-id", id}, kTokenText + "\r"), kInvalid);
  EXPECT_EQ(run({"ravave-dozized-recovery-write", "--installation-id", id}, std::string(43, 'A') + "\n"), kInvalid);
  EXPECT_EQ(run({"ravave-dozized-recovery-write", "--installation-id", id}, kTokenText.substr(0, 42) + "B\n"),
            kInvalid);
  EXPECT_EQ(run({"ravave-dozized-recovery-write", "--installation-id", id}, ""), kInvalid);
  EXPECT_EQ(keychain.inner().passwordCount(), 0u);

  ASSERT_EQ(run({"ravave-dozized-recovery-write", "--installation-id", id}, kTokenText + "\n"), "");
  EXPECT_EQ(output,
            "{\"format\":\"vorlune-ravave-dozized-recovery-token-write\",\"schema_version\":1,\"stored\":true}\n");
  // The stored secret is the token without its line feed.
  EXPECT_EQ(secretIn(keychain.inner(), kSharedGroup, kRecoveryAccount), platform::SecretBytes(kTokenText));
  ASSERT_EQ(run({"ravave-dozized-recovery-read", "--installation-id", id}), "");
  EXPECT_EQ(output, "{\"format\":\"vorlune-ravave-dozized-recovery-token\",\"present\":true,\"recovery_token\":\"" +
                        kTokenText + "\",\"schema_version\":1}\n");
}

TEST_F(BrokerTest, StoredRecoveryItemsThatAreNotTokensAreNotReturned) {
  const std::string id = installationID();
  for (const std::string& stored :
       {kTokenText + "\n", kTokenText.substr(0, 42), std::string(43, 'A'), kTokenText.substr(0, 42) + "\xC3"}) {
    // A new keychain for each case keeps planted items from piling up; backend is reassigned so
    // run uses it.
    ScriptedKeychain k;
    RavaveDozizedKeychainStore s(k);
    backend = s.backend(kLocalInstallationTagPrefix);
    ASSERT_EQ(plantSecret(k.inner(), kSharedGroup, kRecoveryAccount, platform::SecretBytes(stored)),
              KeychainStatus::success);
    // A stored value that is not a valid token is reported as keyUnavailable rather than returned.
    EXPECT_EQ(run({"ravave-dozized-recovery-read", "--installation-id", id}), kKeyUnavailable) << stored.size();
  }
}

TEST_F(BrokerTest, RecoveryTokensInBothGroups) {
  const std::string id = installationID();
  const platform::SecretBytes token(kTokenText);
  // The same token in both groups reads fine, but a write still fails with conflict.
  ASSERT_EQ(plantSecret(keychain.inner(), kPrivateGroup, kRecoveryAccount, token), KeychainStatus::success);
  ASSERT_EQ(plantSecret(keychain.inner(), kSharedGroup, kRecoveryAccount, token), KeychainStatus::success);
  EXPECT_EQ(run({"ravave-dozized-recovery-read", "--installation-id", id}), "");
  EXPECT_EQ(answer()["recovery_token"], kTokenText);
  EXPECT_EQ(run({"ravave-dozized-recovery-write", "--installation-id", id}, kTokenText + "\n"),
            failureText(GroupMigrationFailure::conflict));

  ScriptedKeychain k;
  RavaveDozizedKeychainStore s(k);
  backend = s.backend(kLocalInstallationTagPrefix);
  std::string other = kTokenText;
  // Changing the first character makes the shared copy differ from the private one, so the read
  // itself now fails with conflict.
  other[0] = 'B';
  ASSERT_EQ(plantSecret(k.inner(), kPrivateGroup, kRecoveryAccount, token), KeychainStatus::success);
  ASSERT_EQ(plantSecret(k.inner(), kSharedGroup, kRecoveryAccount, platform::SecretBytes(other)),
            KeychainStatus::success);
  EXPECT_EQ(run({"ravave-dozized-recovery-read", "--installation-id", id}),
            failureText(GroupMigrationFailure::conflict));
  EXPECT_EQ(run({"ravave-dozized-recovery-write", "--installation-id", id}, kTokenText + "\n"),
            failureText(GroupMigrationFailure::conflict));
}

TEST_F(BrokerTest, WriterFailureIsPassedOn) {
  // A failure thrown by the writer leaves run unchanged, as StreamFailure.
  EXPECT_THROW(broker::run({"ravave-dozized-recovery-read", "--installation-id", installationID()}, backend,
                           inputOf(""), [](std::span<const std::uint8_t>) { throw StreamFailure(); }),
               StreamFailure);
}

TEST_F(BrokerTest, CommandsThatTakeNoInputNeverReadIt) {
  int reads = 0;
  plantInstallation();
  broker::run({"ravave-dozized-identity", "--installation-id", installationID()}, backend, inputOf("x", &reads),
              writer());
  broker::run({"ravave-dozized-recovery-read", "--installation-id", installationID()}, backend, inputOf("x", &reads),
              writer());
  // Neither command called the reader, even though input was offered.
  EXPECT_EQ(reads, 0);
}

// ---- Reading standard input ----

class InputFile {
 public:
  // The content is flushed and rewound so readInputFrom, which works on the descriptor, sees every
  // byte from the start.
  explicit InputFile(const std::string& content) : file_(std::tmpfile()) {
    std::fwrite(content.data(), 1, content.size(), file_);
    std::fflush(file_);
    std::rewind(file_);
  }
  ~InputFile() { std::fclose(file_); }
  int fd() const { return fileno(file_); }
  // The descriptor's offset shows how many bytes readInputFrom consumed.
  off_t position() const { return ::lseek(fd(), 0, SEEK_CUR); }

 private:
  std::FILE* file_;
};

TEST(ReadInput, AcceptsUpToTheMaximumAndReadsAtMostOneByteMore) {
  struct Case {
    std::size_t size;
    std::int64_t maximum;
    bool accepted;
  };
  // Each limit is tried at, below and above its maximum; empty input and a zero maximum are
  // refused.
  for (const Case& c :
       {Case{0, 44, false}, Case{1, 44, true}, Case{44, 44, true}, Case{45, 44, false}, Case{100'000, 44, false},
        Case{4'194'304, 4'194'304, true}, Case{4'194'305, 4'194'304, false}, Case{5'000'000, 4'194'304, false},
        Case{16'385, 16'385, true}, Case{16'384, 16'384, true}, Case{16'385, 16'384, false}, Case{1, 0, false}}) {
    InputFile file(std::string(c.size, 'm'));
    if (c.accepted) {
      EXPECT_EQ(broker::readInputFrom(file.fd(), c.maximum).size(), c.size);
    } else {
      EXPECT_THROW(broker::readInputFrom(file.fd(), c.maximum), BrokerFailure) << c.size;
    }
    // At most one byte past the maximum is read to detect an oversized input, so 100,000 bytes
    // against 44 leave the offset at 45 or less.
    EXPECT_LE(file.position(), c.maximum + 1) << c.size;
  }
}

// A bad descriptor gives StreamFailure, not BrokerFailure.
TEST(ReadInput, ReadErrorIsPassedOn) { EXPECT_THROW(broker::readInputFrom(-1, 10), StreamFailure); }

}  // namespace
}  // namespace vorlune::signer
