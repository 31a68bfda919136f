// The six broker commands through the built signer, started by a signed stand-in for the swarm
// agent inside a test application bundle, with the file keychain under a test home folder.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "../signer/program_test_support.h"
#include "common/text.h"
#include "crypto_helpers.h"
#include "message_builders.h"
#include "platform/keychain/file_keychain.h"
#include "planting.h"

namespace signer_test {
namespace {

using namespace vorlune::signer::testing;
using vorlune::platform::FileKeychain;
using vorlune::platform::KeychainStatus;
using vorlune::platform::KeychainStore;
using vorlune::platform::PrivateKey;
using vorlune::platform::SecretBytes;
namespace sig = vorlune::signer;

// Nonce for installation signing and recovery token for the recovery commands: 43 characters, a
// length the recovery test labels as "43 bytes". The tests refuse a copy with its last character
// changed, one character short, or one character longer.
const std::string kToken = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";

// Signed programs shared by every test in this process. Each test copies them into a bundle of its
// own rather than signing again.
struct Programs {
  fs::path root, signer, agent, desktop;
};

// Built once, on the first call, as a function-local static. The root folder is handed to
// removeAtEnd. The agent and the desktop are two copies of the same test parent program that
// differ only in the identifier they are signed with.
const Programs& programs() {
  static const Programs p = [] {
    Programs p;
    p.root = freshFolder("broker-programs");
    removeAtEnd(p.root);
    p.signer = p.root / "VorluneDeviceSigner";
    // The signer under test is signed as the device signer. The agent copy starts broker commands,
    // and the desktop copy starts public-key.
    signCopy(SIGNER_UNDER_TEST, p.signer, "app.vorlune.local.device-signer", TEST_TEAM, "trusted");
    p.agent = p.root / "agent";
    signCopy(SIGNER_TEST_PARENT, p.agent, "vorlune-swarm-agent", TEST_TEAM, "trusted");
    p.desktop = p.root / "desktop";
    signCopy(SIGNER_TEST_PARENT, p.desktop, "app.vorlune.local", TEST_TEAM, "trusted");
    return p;
  }();
  return p;
}

// Like run(), with standard input read from a file.
Outcome runWithInput(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                     const fs::path& scratch, const std::string& input) {
  // Named by this process's id, inside the per-test scratch folder. The temporary ofstream is
  // destroyed at the end of the statement, so the whole input is flushed and closed before the
  // child starts.
  const fs::path in = scratch / ("in-" + std::to_string(::getpid()));
  std::ofstream(in, std::ios::binary) << input;
  // The child reads standard input from that file. The file is removed only after finish has
  // returned.
  const Started s = start(argv, environment, scratch, in);
  Outcome o = finish(s);
  fs::remove(in);
  return o;
}

// Gives each test a fresh work folder holding a home and an application bundle. The signer sits
// under Contents/Helpers and the agent under Contents/Resources/runtime, and every command is
// started from those copies.
class BrokerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = freshFolder("broker-cmd");
    home_ = work_ / "home";
    fs::create_directory(home_);
    const fs::path bundle = work_ / "Vorlune AI.app";
    signer_ = bundle / "Contents/Helpers/VorluneDeviceSigner.app/Contents/MacOS/VorluneDeviceSigner";
    agent_ = bundle / "Contents/Resources/runtime/vorlune-swarm-agent";
    // These copies come from the once-signed programs, so a test that damages its bundle or
    // keychain affects no other test.
    plainCopy(programs().signer, signer_);
    plainCopy(programs().agent, agent_);
  }
  void TearDown() override {
    std::error_code ignored;
    // Errors are ignored so that a half-made work folder does not turn teardown into a failure.
    fs::remove_all(work_, ignored);
  }

  std::vector<std::string> environment() const {
    // The children see only these two variables. The signer's keychain ends up under
    // keychainRoot() of this home, which the tests inspect.
    return {"PATH=/usr/bin:/bin", "VORLUNE_SIGNER_TEST_HOME=" + home_.string()};
  }
  // The file keychain's folder. countItems on it measures what a command created.
  fs::path keychainRoot() const { return home_ / ".local/share/vorlune/keychain"; }
  std::unique_ptr<FileKeychain> keychain() const {
    KeychainStatus status;
    // Opened from the test side to plant or inspect items. A failed open is recorded as a failure,
    // and whatever open gave back is still returned.
    auto k = FileKeychain::open(keychainRoot().string(), &status);
    EXPECT_EQ(status, KeychainStatus::success);
    return k;
  }

  Outcome broker(std::vector<std::string> arguments, const std::string& input = "") {
    std::vector<std::string> argv = {agent_.string(), signer_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runWithInput(argv, environment(), work_, input);
  }

  // Expects success: one line on standard output, nothing on standard error.
  Json ok(const Outcome& o) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(o.out.empty());
    // Stops before parsing when the run failed or printed nothing, so the remaining checks do not
    // run on missing text.
    if (o.status != 0 || o.out.empty()) return Json();
    // The first line feed must be the last byte: one line exactly.
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
    const Json j = Json::parse(o.out);
    // Re-serialising the parsed answer must give back the output byte for byte. Any extra spacing
    // or a different key order in the signer's output fails here.
    EXPECT_EQ(j.dump() + "\n", o.out) << "compact, sorted, one line feed";
    EXPECT_EQ(j["schema_version"], 1);
    return j;
  }
  void refused(const Outcome& o, const std::string& what = "") {
    // Every refusal looks the same: exit 1, empty standard output, and exactly kRejection on
    // standard error. `what` only labels which case failed, since the output cannot tell causes
    // apart.
    EXPECT_EQ(o.status, 1) << what;
    EXPECT_EQ(o.out, "") << what;
    EXPECT_EQ(o.err, kRejection) << what;
  }

  Json publicKey() {
    // Started by the desktop copy, not the agent. This call creates the installation key that
    // identity and installation-sign need. Its output is parsed without ok()'s checks.
    const Outcome o =
        run({programs().desktop.string(), signer_.string(), "public-key", "--installation-id", installationID()},
            environment(), work_);
    EXPECT_EQ(o.status, 0) << o.err;
    return Json::parse(o.out);
  }
  Json identity() { return ok(broker({"ravave-dozized-identity", "--installation-id", installationID()})); }
  // The agent started with options of its own (before the signer's path).
  Outcome brokerWith(const std::string& agentOption, std::vector<std::string> arguments) {
    // The agent's own option goes before the signer's path, and standard input is empty.
    std::vector<std::string> argv = {agent_.string(), agentOption, signer_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runWithInput(argv, environment(), work_, "");
  }

  fs::path work_, home_, signer_, agent_;
};

TEST_F(BrokerProgram, IdentityBeforeAndAfterTheInstallationKey) {
  // Before public-key, identity is refused and the keychain stays empty.
  refused(broker({"ravave-dozized-identity", "--installation-id", installationID()}));
  EXPECT_EQ(countItems(keychainRoot()), 0) << "nothing is created without the installation key";

  const Json installation = publicKey();
  // Counted after public-key, so the two items identity adds are measured apart from what
  // public-key made.
  const int afterPublicKey = countItems(keychainRoot());
  const Json first = identity();
  EXPECT_EQ(countItems(keychainRoot()), afterPublicKey + 2) << "signing key and transport key";
  EXPECT_EQ(first["format"], "vorlune-ravave-dozized-native-identity");
  EXPECT_EQ(first["installation_id"], installationID());
  EXPECT_EQ(first["installation_signing_key"]["public_key"], installation["public_key"]);
  EXPECT_EQ(first["installation_signing_key"]["fingerprint"], installation["fingerprint"]);
  EXPECT_EQ(first["common_signing_key"]["assurance"], "keychain");
  // The common signing key must differ from the installation key whose public half it reports.
  EXPECT_NE(first["common_signing_key"]["public_key"], installation["public_key"]);

  auto k = keychain();
  // Exactly one key under the current tag in the shared group's data-protection store, plus the
  // transport secret in the shared group.
  EXPECT_EQ(keysIn(*k, currentTag(), KeychainStore::dataProtection, kSharedGroup).size(), 1u);
  EXPECT_TRUE(secretIn(*k, kSharedGroup, sig::kTransportAccount));
  // A second identity call returns the same answer and adds no items.
  EXPECT_EQ(identity(), first);
  EXPECT_EQ(countItems(keychainRoot()), afterPublicKey + 2);
}

TEST_F(BrokerProgram, SignBeforeAnyIdentityCreatesNothing) {
  publicKey();
  const int before = countItems(keychainRoot());
  // This refusal and the unchanged count show that sign neither creates a key nor signs without
  // one.
  refused(broker({"ravave-dozized-sign"}, admissionProof("enroll", "-")));
  EXPECT_EQ(countItems(keychainRoot()), before);
}

TEST_F(BrokerProgram, SignsEveryKindAndRefusesTheRest) {
  publicKey();
  const Json id = identity();
  const std::string fingerprint = id["common_signing_key"]["fingerprint"];
  const std::string publicKeyText = id["common_signing_key"]["public_key"];
  // Raw public point, used to verify each signature over the exact input bytes.
  const auto point = unbase64(publicKeyText);
  // Wraps a payload in an envelope that names this key's fingerprint and public key, under `tag`.
  auto proof = [&](const std::string& payload, const std::string& tag) {
    return deviceProofWithEnvelope(tag, envelopeFor(payload, fingerprint, publicKeyText));
  };

  std::vector<std::string> messages = {admissionProof("enroll", "-", fingerprint)};
  for (const auto& kind : kOtherKinds) messages.push_back(proof(Json{{"format", kind.format}}.dump(), kind.tag));
  Json manifest = resultManifest();
  // Both the manifest and the attestation name this key's fingerprint.
  manifest["provider_device_key_fingerprint"] = fingerprint;
  Json provider = providerAttestation(manifest);
  provider["device_key_fingerprint"] = fingerprint;
  messages.push_back(proof(provider.dump(), kWorkChildTag));
  for (const std::string& message : messages) {
    const Json a = ok(broker({"ravave-dozized-sign"}, message));
    EXPECT_EQ(a["format"], "vorlune-ravave-dozized-native-signature");
    EXPECT_TRUE(verifyP256(point, message, unbase64(a["signature"]))) << message.substr(0, 50);
  }

  const std::string poll = Json{{"format", "vorlune-ravave-dozized-work-poll"}}.dump();
  // 1.5 million '[' followed by 1.5 million ']': 3,000,000 bytes of nesting. The assertion keeps
  // the whole message within the 4,194,304-byte input limit, so it has to be signed.
  std::string deep = proof(R"({"format":"vorlune-ravave-dozized-work-poll","x":)" + std::string(1'500'000, '[') +
                               std::string(1'500'000, ']') + "}",
                           "VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1");
  ASSERT_LE(deep.size(), 4'194'304u);
  ok(broker({"ravave-dozized-sign"}, deep));  // deep but canonical: signed, no crash
  // Tag, NUL byte, 4,000,000 brackets and a line feed: 4,000,037 bytes, under the limit. It is
  // therefore refused for its nesting, not its size. The unclosed case below has the same length.
  std::string deepEnvelope = "VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1" + std::string(1, '\0') +
                             std::string(2'000'000, '[') + std::string(2'000'000, ']') + "\n";
  const std::vector<std::pair<const char*, std::string>> refusals = {
      {"unknown tag", proof(poll, "VORLUNE-RAVAVE-DOZIZED-WORK-POLLS-V1")},
      {"payload of another kind", proof(poll, "VORLUNE-RAVAVE-DOZIZED-OBJECT-READ-V1")},
      {"empty input", ""},
      {"nested two million levels", deepEnvelope},
      {"unclosed four million levels",
       "VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1" + std::string(1, '\0') + std::string(4'000'000, '[') + "\n"},
      {"another key's proof", admissionProof("enroll", "-")},
  };
  // "another key's proof" is an admission proof built without this key's fingerprint.
  for (const auto& [name, message] : refusals) refused(broker({"ravave-dozized-sign"}, message), name);
  // sign takes no options: even the first message, signed above, is refused once an option is
  // added.
  refused(broker({"ravave-dozized-sign", "--installation-id", installationID()}, messages[0]), "with an option");
}

TEST_F(BrokerProgram, InputOfExactlyTheLimitIsSignedAndOneByteMoreIsRefused) {
  publicKey();
  const Json id = identity();
  const std::string fingerprint = id["common_signing_key"]["fingerprint"];
  const std::string publicKeyText = id["common_signing_key"]["public_key"];
  // The input limit: 4 × 1024 × 1024 bytes.
  constexpr std::size_t kLimit = 4'194'304;
  std::string message;
  for (const auto& kind : kOtherKinds) {  // base64 skips lengths 4k+1: one of the tags fits
    // Message of one kind whose payload carries `pad` 'x' characters.
    auto build = [&](std::size_t pad) {
      return deviceProofWithEnvelope(
          kind.tag, envelopeFor(Json{{"format", kind.format}, {"pad", std::string(pad, 'x')}}.dump(), fingerprint,
                                publicKeyText));
    };
    // Starting guess that assumes three pad bytes add about four bytes to the message. For
    // example, a gap of 3,000 bytes starts at pad 2,250.
    std::size_t pad = (kLimit - build(0).size()) * 3 / 4;
    while (build(pad).size() > kLimit) --pad;
    while (build(pad).size() < kLimit) ++pad;
    // The two loops stop at the first pad that reaches or passes the limit. If that length
    // overshoots, this kind cannot land exactly on it and the next kind is tried.
    if (build(pad).size() == kLimit) {
      message = build(pad);
      break;
    }
  }
  ASSERT_EQ(message.size(), kLimit);
  const Json a = ok(broker({"ravave-dozized-sign"}, message));
  EXPECT_TRUE(verifyP256(unbase64(publicKeyText), message, unbase64(a["signature"])));
  // The same message plus one byte, 4,194,305 bytes, is refused.
  refused(broker({"ravave-dozized-sign"}, message + "x"));
}

TEST_F(BrokerProgram, InstallationSignVerifiesWithTheInstallationKey) {
  // Refused before any installation key exists, and the next line checks that nothing was created.
  refused(broker({"ravave-dozized-installation-sign", "--installation-id", installationID(), "--body-sha256",
                  std::string(64, 'a'), "--timestamp", "1700000000", "--nonce", kToken}),
          "no installation key yet");
  EXPECT_EQ(countItems(keychainRoot()), 0);
  const Json installation = publicKey();
  const std::string body = std::string(64, 'a');
  const Json a = ok(broker({"ravave-dozized-installation-sign", "--installation-id", installationID(), "--body-sha256",
                            body, "--timestamp", "1700000000", "--nonce", kToken}));
  // The exact lines the signature must cover, each ending in a line feed: header, method, path,
  // body hash, timestamp, nonce and installation id.
  const std::string proof = "vorlune-installation-proof-v1\nPOST\n/v1/compute/admission\n" + body + "\n1700000000\n" +
                            kToken + "\n" + installationID() + "\n";
  EXPECT_TRUE(verifyP256(unbase64(installation["public_key"]), proof, unbase64(a["signature"])));
  // Nonces refused: last character changed, 43 'A's, 42 characters, and 44 characters.
  for (const std::string& nonce :
       {kToken.substr(0, 42) + "B", std::string(43, 'A'), kToken.substr(0, 42), kToken + "A"}) {
    refused(broker({"ravave-dozized-installation-sign", "--installation-id", installationID(), "--body-sha256", body,
                    "--timestamp", "1700000000", "--nonce", nonce}),
            nonce);
  }
}

TEST_F(BrokerProgram, SharedSecretAgreesWithThePeer) {
  publicKey();
  X25519Peer peer;
  refused(
      broker({"ravave-dozized-x25519-shared-secret", "--peer-public-key", vorlune::base64url_encode(peer.publicRaw())}),
      "no transport key yet");
  const Json id = identity();
  const Json a = ok(broker(
      {"ravave-dozized-x25519-shared-secret", "--peer-public-key", vorlune::base64url_encode(peer.publicRaw())}));
  EXPECT_EQ(a["format"], "vorlune-ravave-dozized-shared-secret");
  // The signer's secret must equal what the peer derives from the transport public key that
  // identity reports.
  EXPECT_EQ(unbase64(a["shared_secret"]), peer.secretWith(unbase64(id["transport_key"]["public_key"])));
  refused(broker({"ravave-dozized-x25519-shared-secret", "--peer-public-key", std::string(43, 'A')}), "zero key");
  // The listed peer keys are all refused; each case is labelled by its hex.
  for (const char* hex : {"0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    refused(broker({"ravave-dozized-x25519-shared-secret", "--peer-public-key",
                    vorlune::base64url_encode(*vorlune::from_lower_hex(hex))}),
            hex);
  }
}

TEST_F(BrokerProgram, RecoveryTokenReadAndWrite) {
  const std::vector<std::string> read = {"ravave-dozized-recovery-read", "--installation-id", installationID()};
  const std::vector<std::string> write = {"ravave-dozized-recovery-write", "--installation-id", installationID()};
  // Before any write, read answers present false and has no recovery_token field.
  const Json none = ok(broker(read));
  EXPECT_EQ(none["present"], false);
  EXPECT_FALSE(none.contains("recovery_token"));
  // Write input must be the token plus exactly one "\n": 43 bytes with no line feed and 45 bytes
  // with "\r\n" are both refused.
  refused(broker(write, kToken), "43 bytes");
  refused(broker(write, kToken + "\r\n"), "45 bytes");
  EXPECT_EQ(ok(broker(write, kToken + "\n"))["stored"], true);
  const Json present = ok(broker(read));
  EXPECT_EQ(present["present"], true);
  // Read returns the token without the line feed that write required.
  EXPECT_EQ(present["recovery_token"], kToken);
}

TEST_F(BrokerProgram, PlantedRecoveryItems) {
  const std::vector<std::string> read = {"ravave-dozized-recovery-read", "--installation-id", installationID()};
  const std::vector<std::string> write = {"ravave-dozized-recovery-write", "--installation-id", installationID()};
  {
    auto k = keychain();
    // A stored item of token plus line feed, 44 bytes, is refused on read: the stored form must be
    // the bare token.
    ASSERT_EQ(plantSecret(*k, kSharedGroup, sig::kRecoveryAccount, SecretBytes(kToken + "\n")),
              KeychainStatus::success);
  }
  refused(broker(read), "44-byte item");

  // Emptied between cases so each planting starts from nothing.
  fs::remove_all(keychainRoot());
  {
    auto k = keychain();
    ASSERT_EQ(plantSecret(*k, kSharedGroup, sig::kRecoveryAccount, SecretBytes(kToken)), KeychainStatus::success);
    ASSERT_EQ(plantSecret(*k, kPrivateGroup, sig::kRecoveryAccount, SecretBytes(kToken)), KeychainStatus::success);
  }
  EXPECT_EQ(ok(broker(read))["recovery_token"], kToken);
  // Equal copies in both groups: read succeeds but write is refused.
  refused(broker(write, kToken + "\n"), "equal copies in both groups");

  fs::remove_all(keychainRoot());
  std::string other = kToken;
  // Differs from kToken only in its first character.
  other[0] = 'B';
  {
    auto k = keychain();
    ASSERT_EQ(plantSecret(*k, kSharedGroup, sig::kRecoveryAccount, SecretBytes(other)), KeychainStatus::success);
    ASSERT_EQ(plantSecret(*k, kPrivateGroup, sig::kRecoveryAccount, SecretBytes(kToken)), KeychainStatus::success);
  }
  refused(broker(read), "different copies");
  refused(broker(write, kToken + "\n"), "different copies");

  fs::remove_all(keychainRoot());
  {
    auto k = keychain();
    ASSERT_EQ(plantSecret(*k, kPrivateGroup, sig::kRecoveryAccount, SecretBytes(kToken)), KeychainStatus::success);
  }
  // With only a private-group copy, read still succeeds.
  EXPECT_EQ(ok(broker(read))["recovery_token"], kToken);
  auto k = keychain();
  // After that read, the private copy is gone and a shared copy exists: the read moved it.
  EXPECT_FALSE(secretIn(*k, kPrivateGroup, sig::kRecoveryAccount));
  EXPECT_TRUE(secretIn(*k, kSharedGroup, sig::kRecoveryAccount));
}

TEST_F(BrokerProgram, PlantedSigningKeys) {
  publicKey();
  // A P-256 key planted under the older tag in the private group before any identity exists.
  auto planted = PrivateKey::generateP256();
  {
    auto k = keychain();
    PlantedKey p;
    p.group = kPrivateGroup;
    p.tag = olderTag();
    ASSERT_EQ(plantKey(*k, *planted, p), KeychainStatus::success);
  }
  const Json id = identity();
  // Identity adopts the planted key rather than making a new one.
  EXPECT_EQ(unbase64(id["common_signing_key"]["public_key"]), *planted->publicPoint());
  {
    auto k = keychain();
    EXPECT_EQ(keysIn(*k, olderTag(), KeychainStore::dataProtection, kSharedGroup).size(), 1u) << "moved, same tag";
    EXPECT_EQ(keysIn(*k, olderTag(), KeychainStore::dataProtection, kPrivateGroup).size(), 0u);
    EXPECT_EQ(keysIn(*k, currentTag(), KeychainStore::dataProtection, kSharedGroup).size(), 0u) << "none created";
    // A second, different key under the current tag: every command that needs the key fails.
    auto second = PrivateKey::generateP256();
    ASSERT_EQ(plantKey(*k, *second, {}), KeychainStatus::success);
  }
  // With two keys present, identity and sign are both refused.
  refused(broker({"ravave-dozized-identity", "--installation-id", installationID()}), "two keys");
  refused(broker({"ravave-dozized-sign"}, admissionProof("enroll", "-", id["common_signing_key"]["fingerprint"])),
          "two keys");
}

// Each case starts from an empty keychain and a fresh installation key, plants one unusable item,
// then expects identity to fail.
TEST_F(BrokerProgram, PlantedKeysThatCannotBeUsed) {
  publicKey();
  struct Case {
    const char* name;
    std::function<void(FileKeychain&)> plant;
  };
  const std::vector<Case> cases = {
      {"384-bit key",
       [](FileKeychain& k) {
         PlantedKey p;
         p.bits = 384;
         plantKey(k, *generateP384(), p);
       }},
      {"label of 0 bytes in the private group",
       [](FileKeychain& k) {
         PlantedKey p;
         p.group = kPrivateGroup;
         p.label = std::vector<std::uint8_t>{};
         plantKey(k, *PrivateKey::generateP256(), p);
       }},
      {"label of 129 bytes in the private group",
       [](FileKeychain& k) {
         PlantedKey p;
         p.group = kPrivateGroup;
         p.label = std::vector<std::uint8_t>(129, 1);
         plantKey(k, *PrivateKey::generateP256(), p);
       }},
      {"transport item of 31 bytes",
       [](FileKeychain& k) {
         plantSecret(k, kSharedGroup, sig::kTransportAccount, SecretBytes(std::string(31, 'k')));
       }},
      {"transport item of 33 bytes",
       [](FileKeychain& k) {
         plantSecret(k, kSharedGroup, sig::kTransportAccount, SecretBytes(std::string(33, 'k')));
       }},
      {"transport item of 32 zero bytes",
       [](FileKeychain& k) {
         plantSecret(k, kSharedGroup, sig::kTransportAccount, SecretBytes(std::string(32, '\0')));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(keychainRoot());
    publicKey();
    // Empty for the key cases; identity must then not create a transport secret either.
    std::optional<SecretBytes> transportBefore;
    {
      auto k = keychain();
      c.plant(*k);
      transportBefore = secretIn(*k, kSharedGroup, sig::kTransportAccount);
    }
    refused(broker({"ravave-dozized-identity", "--installation-id", installationID()}));
    // Run a second time, so any change a first refused run made would show up as a different
    // outcome.
    refused(broker({"ravave-dozized-identity", "--installation-id", installationID()}));
    auto k = keychain();
    // The transport item, or its absence, is left exactly as planted.
    EXPECT_EQ(secretIn(*k, kSharedGroup, sig::kTransportAccount), transportBefore) << "never replaced";
  }
}

TEST_F(BrokerProgram, UnknownWordsAndBadOptionsAreRefused) {
  // Refused in turn: an unknown word, an option with no value, a repeated option, and sign given
  // an option.
  refused(broker({"ravave-dozized-identify", "--installation-id", installationID()}));
  refused(broker({"ravave-dozized-identity", "--installation-id"}));
  refused(broker(
      {"ravave-dozized-recovery-read", "--installation-id", installationID(), "--installation-id", installationID()}));
  refused(broker({"ravave-dozized-sign", "--nonce", kToken}, admissionProof("enroll", "-")));
}

}  // namespace
}  // namespace signer_test

namespace signer_test {
namespace {

// Every regular file below `root`, with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
  // Full path to bytes. Comparing two maps catches any file that was added, removed or changed.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().string()] = bytes.str();
  }
  return files;
}

TEST_F(BrokerProgram, StartedWithStandardDescriptorsClosedWritesIntoNoFile) {
  // The lock file and the keychain files exist by now; the run opens them again.
  publicKey();
  identity();
  X25519Peer peer;
  const std::vector<std::string> command = {"ravave-dozized-x25519-shared-secret", "--peer-public-key",
                                            vorlune::base64url_encode(peer.publicRaw())};
  // Snapshot of the home, keychain and lock files included, before the run.
  const auto before = filesBelow(home_);
  // The agent starts the signer with descriptors 0 to 2 closed. Since open returns the lowest free
  // descriptor, a file the signer opened could land on descriptor 1 and receive the answer.
  const Outcome o = brokerWith("--closed-standard", command);
  EXPECT_EQ(o.status, 0) << "served, its answer written to nowhere";
  EXPECT_EQ(filesBelow(home_), before) << "the secret went into a file the signer opened";
  // Control: the same command with its standard streams answers on standard output.
  EXPECT_EQ(ok(broker(command))["format"], "vorlune-ravave-dozized-shared-secret");
}

TEST_F(BrokerProgram, TracedSignerIsRefused) {
  publicKey();
  identity();  // control: untraced, the command is served
  // Both the broker command and the installation command are refused when the agent or desktop
  // starts the signer traced.
  refused(brokerWith("--traced", {"ravave-dozized-identity", "--installation-id", installationID()}), "broker");
  const Outcome installation = runWithInput(
      {programs().desktop.string(), "--traced", signer_.string(), "public-key", "--installation-id", installationID()},
      environment(), work_, "");
  refused(installation, "installation command");
}

// Children of `parent`, found through /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  // Only the all-digit entries of /proc are processes.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name in stat sits in parentheses and may itself hold spaces or ')'. Parsing
    // therefore starts after the last ')', where state and then the parent's id follow.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return children;
}

// What a process of the same user, without any privilege, can do to `target`: bit 1 when it
// could open the target's memory, bit 2 when it could attach. Runs in a forked child that drops
// every capability first (a root test would otherwise pass any check); the targets run without
// capabilities too, since holding more than the probe would refuse it for another reason.
int unprivilegedAccessTo(pid_t target) {
  const pid_t probe = ::fork();
  if (probe == 0) {
    // Version 3 header with pid 0 names the calling thread. Zeroed data clears its effective,
    // permitted and inheritable sets, and exit 100 marks a failed capset.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(100);
    int access = 0;
    const int mem = ::open(("/proc/" + std::to_string(target) + "/mem").c_str(), O_RDONLY);
    // Bit 1: opening the memory file succeeded.
    if (mem >= 0) access |= 1;
    if (::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0) access |= 2;  // ends with this process
    ::_exit(access);
  }
  int status = 0;
  ::waitpid(probe, &status, 0);
  // 200 marks a probe that did not exit normally. Normal results fit in the 8-bit exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Starts `argv` with standard input a pipe left open, so that a signer waits reading it.
struct Waiting {
  // Process id of the started program, and the write end of its input pipe. Closing that end gives
  // the reader end-of-input.
  pid_t pid = -1;
  int input = -1;
};
Waiting startWaiting(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int pipeFds[2];
  // Close-on-exec keeps the parent's pipe ends from leaking into other children. dup2 onto
  // descriptor 0 clears that flag on the child's copy.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  // The child must not hold the write end, or it would never see end-of-input.
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn takes non-const char pointers, so argv and the environment are copied into strings
  // it may point into. Both arrays end with nullptr.
  std::vector<std::string> args = argv, env = environment;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Waiting w;
  // The program path is used as given: posix_spawn does not search PATH.
  const int spawned = ::posix_spawn(&w.pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  w.input = pipeFds[1];
  return w;
}

// The child of `parent` once it sits in read(0, ...), or -1 after a minute. Only root may read
// where a program that made itself non-dumpable sits; for any other account such a child is ready
// as soon as it is non-dumpable, which is all the probe needs.
pid_t childReadingInput(pid_t parent) {
  // 6,000 tries 10 ms apart: about a minute.
  for (int attempt = 0; attempt < 6000; ++attempt) {
    for (pid_t child : childrenOf(parent)) {
      std::ifstream syscall("/proc/" + std::to_string(child) + "/syscall");
      std::string text;
      std::getline(syscall, text);
      // Syscall number 0 with first argument 0x0. Where syscall 0 is read (as on x86-64), this is
      // a read from standard input.
      if (text.rfind("0 0x0 ", 0) == 0) return child;
      // The syscall file could not be opened although the process exists. For a non-root account
      // this is the non-dumpable case the comment above describes.
      if (!syscall.is_open() && ::geteuid() != 0 && fs::exists("/proc/" + std::to_string(child))) return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST_F(BrokerProgram, RunningSignerCannotBeAttachedToOrReadBySameUserProcesses) {
  publicKey();
  identity();
  // Control: an ordinary program run the same way, waiting on its input the same way.
  const Waiting plain = startWaiting({agent_.string(), "--no-capabilities", "/bin/cat"}, environment());
  const Waiting signer =
      startWaiting({agent_.string(), "--no-capabilities", signer_.string(), "ravave-dozized-sign"}, environment());
  // Each lookup waits until the child is blocked reading its open pipe.
  const pid_t catPid = childReadingInput(plain.pid);
  const pid_t signerPid = childReadingInput(signer.pid);
  ASSERT_GT(catPid, 0);
  ASSERT_GT(signerPid, 0);
  // 3 means both memory read and attach worked, showing the probe can reach an ordinary process.
  EXPECT_EQ(unprivilegedAccessTo(catPid), 3) << "the probe itself works";
  // The signer must allow neither.
  EXPECT_EQ(unprivilegedAccessTo(signerPid), 0);

  for (const Waiting& w : {plain, signer}) {
    ::close(w.input);
    int status = 0;
    ::waitpid(w.pid, &status, 0);
  }
}

}  // namespace
}  // namespace signer_test
