// public-key and sign, run as the signer's real command line under signed parent programs.
#include <unistd.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/sha256.h"
#include "platform/keychain/file_keychain.h"
#include "program_test_support.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/files.h"

namespace signer_test {
namespace {

// A lower-case identifier whose third group starts with 4 and whose fourth group starts with a.
// The rejection cases change its case, that 4 and that a, one at a time.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// 64 lower-case hex characters, the length of a SHA-256 hex digest; the upper-case form is
// rejected.
const std::string kBody = std::string(64, 'a');
// Ten digits; LateArgumentFailureStillCreatesTheKey shows a nine-digit value rejected.
const std::string kTimestamp = "1767225600";
// 43 characters; one more character, or a '+' in place of the last, is rejected.
const std::string kNonce = std::string(42, 'A') + "g";

// Signed copies shared by the tests of one process.
struct Programs {
  fs::path root;
  fs::path signer;          // signed as the device signer, trusted team
  fs::path unsignedSigner;  // the same program without a signature
  fs::path misnamedSigner;  // trusted, but signed under another identifier
  fs::path app;             // "app.vorlune.local"
  fs::path runtime;         // "app.vorlune.local.runtime"
  fs::path unsignedParent;
  fs::path untrustedApp;  // claims the team, signed with a key nobody trusts
  fs::path otherTeamApp;  // "app.vorlune.local" under another trusted team
  fs::path tamperedApp;   // signed, then one byte changed
};

const Programs& programs() {
  static const Programs p = [] {
    Programs p;
    p.root = freshFolder("installation");
    removeAtEnd(p.root);
    p.signer = p.root / "signer" / "VorluneDeviceSigner";
    signCopy(SIGNER_UNDER_TEST, p.signer, "app.vorlune.local.device-signer", TEST_TEAM, "trusted");
    p.unsignedSigner = p.root / "unsigned-signer" / "VorluneDeviceSigner";
    plainCopy(SIGNER_UNDER_TEST, p.unsignedSigner);
    p.misnamedSigner = p.root / "misnamed-signer" / "VorluneDeviceSigner";
    signCopy(SIGNER_UNDER_TEST, p.misnamedSigner, "app.vorlune.local.runtime", TEST_TEAM, "trusted");
    p.app = p.root / "parents" / "app";
    signCopy(SIGNER_TEST_PARENT, p.app, "app.vorlune.local", TEST_TEAM, "trusted");
    p.runtime = p.root / "parents" / "runtime";
    signCopy(SIGNER_TEST_PARENT, p.runtime, "app.vorlune.local.runtime", TEST_TEAM, "trusted");
    p.unsignedParent = p.root / "parents" / "unsigned";
    plainCopy(SIGNER_TEST_PARENT, p.unsignedParent);
    p.untrustedApp = p.root / "parents" / "untrusted";
    signCopy(SIGNER_TEST_PARENT, p.untrustedApp, "app.vorlune.local", TEST_TEAM, "untrusted");
    p.otherTeamApp = p.root / "parents" / "other-team";
    signCopy(SIGNER_TEST_PARENT, p.otherTeamApp, "app.vorlune.local", OTHER_TEAM, "other");
    p.tamperedApp = p.root / "parents" / "tampered";
    signCopy(SIGNER_TEST_PARENT, p.tamperedApp, "app.vorlune.local", TEST_TEAM, "trusted");
    {
      // Reads the byte at offset 100 and writes it back with its low bit flipped, so the file
      // keeps its size but no longer matches its signature. The stream closes at the end of the
      // block, before any test runs the program.
      std::fstream f(p.tamperedApp, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(100);
      char c = 0;
      f.get(c);
      f.seekp(100);
      f.put(static_cast<char>(c ^ 0x01));
    }
    return p;
  }();
  return p;
}

class InstallationCommands : public ::testing::Test {
 protected:
  // A fresh home per test makes the signer's file keychain start empty.
  void SetUp() override { home_ = freshFolder("home"); }
  void TearDown() override { fs::remove_all(home_); }

  std::vector<std::string> environment() const {
    return {"PATH=/usr/bin:/bin", "VORLUNE_SIGNER_TEST_HOME=" + home_.string()};
  }
  // The tests count, add and remove item files directly in this folder.
  fs::path keychain() const { return home_ / ".local/share/vorlune/keychain"; }

  Outcome runUnder(const fs::path& parent, std::vector<std::string> arguments,
                   const fs::path& signer = programs().signer) {
    // argv[0] is the parent program, which starts the signer with the rest, so the signer sees
    // that parent as its caller.
    std::vector<std::string> argv = {parent.string(), signer.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, environment(), home_);
  }

  static std::vector<std::string> signArguments(const std::string& path) {
    // Names sit at odd indexes and values after them: 2 method, 4 path, 6 body digest, 8
    // timestamp, 10 nonce, 12 installation id. Tests overwrite values at 8 and 10 by these
    // positions.
    return {"sign", "--method",    "POST",     "--path",  path,   "--body-sha256",
            kBody,  "--timestamp", kTimestamp, "--nonce", kNonce, "--installation-id",
            kId};
  }

  // The public point of a successful public-key answer, with the answer's shape checked.
  std::vector<std::uint8_t> publicKey() {
    const Outcome o = runUnder(programs().app, {"public-key", "--installation-id", kId});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // Exactly one newline, and it is the last character, so the answer is a single line.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
    EXPECT_EQ(o.out.back(), '\n');
    const auto answer = nlohmann::json::parse(o.out);
    EXPECT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer.at("format"), "vorlune-installation-key");
    EXPECT_EQ(answer.at("schema"), 1);
    EXPECT_EQ(answer.at("assurance"), "keychain");
    const std::string encoded = answer.at("public_key");
    // 87 characters: 65 bytes are 520 bits, and 520 / 6 rounded up is 87 base64url characters with
    // no padding.
    EXPECT_EQ(encoded.size(), 87u);
    auto point = vorlune::base64url_decode_strict(encoded).value_or(std::vector<std::uint8_t>{});
    EXPECT_EQ(point.size(), 65u);
    // Testing point.empty() first avoids indexing an empty vector when decoding fails; 0x04 is the
    // prefix of an uncompressed point.
    EXPECT_EQ(point.empty() ? 0 : point[0], 0x04);
    EXPECT_EQ(answer.at("fingerprint"), vorlune::sha256_hex(point));
    return point;
  }

  void expectRejected(const Outcome& o) {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kRejection);
  }

  fs::path home_;
};

TEST_F(InstallationCommands, CommandLineRejections) {
  auto sign = signArguments("/v1/feedback");
  // Rebuilds the sign arguments without the pair for name, stepping by two from index 1 because
  // names sit at odd indexes.
  auto without = [&](const std::string& name) {
    std::vector<std::string> a = {"sign"};
    for (std::size_t i = 1; i < sign.size(); i += 2) {
      if (sign[i] != name) a.insert(a.end(), {sign[i], sign[i + 1]});
    }
    return a;
  };
  auto with = [&](std::vector<std::string> extra) {
    auto a = sign;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Swaps the value after each matching name and keeps every position, so only that value differs
  // from a valid command.
  auto replaced = [&](const std::string& name, const std::string& value) {
    auto a = sign;
    for (std::size_t i = 1; i < a.size(); i += 2) {
      if (a[i] == name) a[i + 1] = value;
    }
    return a;
  };
  // Each case is one departure from a well-formed command, and each must give the rejection line
  // with an empty stdout.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"no command word", {}},
      {"unknown word", {"public", "--installation-id", kId}},
      {"wrong case", {"Sign", "--installation-id", kId}},
      {"odd remainder", {"public-key", "--installation-id"}},
      {"missing option", without("--nonce")},
      {"extra option", with({"--extra", "x"})},
      {"option twice", with({"--nonce", kNonce})},
      {"empty value", replaced("--timestamp", "")},
      {"name without dashes", {"public-key", "installation-id", kId}},
      {"public-key with sign options", {"public-key", "--installation-id", kId, "--method", "POST"}},
      {"upper-case identifier", {"public-key", "--installation-id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}},
      {"version digit 6", {"public-key", "--installation-id", "0f8fad5b-d9cb-669f-a165-70867728950e"}},
      {"variant digit c", {"public-key", "--installation-id", "0f8fad5b-d9cb-469f-c165-70867728950e"}},
      {"identifier with newline", {"public-key", "--installation-id", kId + "\n"}},
      {"lower-case method", replaced("--method", "post")},
      {"path with a further segment", replaced("--path", "/v1/feedback/x")},
      {"path prefix only", replaced("--path", "/v1/feed")},
      {"body digest upper case", replaced("--body-sha256", std::string(64, 'A'))},
      {"nonce of 44", replaced("--nonce", kNonce + "A")},
      {"nonce with plus", replaced("--nonce", std::string(42, 'A') + "+")},
  };
  for (const auto& [name, arguments] : cases) {
    SCOPED_TRACE(name);
    expectRejected(runUnder(programs().runtime, arguments));
  }
}

TEST_F(InstallationCommands, OptionsInAnyOrderAndValuesThatLookLikeOptions) {
  // Options may come in any order; a value is read by its position after a name.
  const std::vector<std::string> shuffled = {
      "sign",         "--installation-id", kId,   "--nonce",  kNonce, "--timestamp", kTimestamp, "--path",
      "/v1/feedback", "--body-sha256",     kBody, "--method", "POST"};
  const Outcome o = runUnder(programs().runtime, shuffled);
  EXPECT_EQ(o.status, 0) << o.err;
  // Two dashes plus 41 characters make 43, the nonce length, so this value starting with "--" must
  // be read as the nonce and not as an option.
  const auto nonceWithDashes = std::string("--") + std::string(41, 'x');
  auto a = signArguments("/v1/feedback");
  a[10] = nonceWithDashes;
  EXPECT_EQ(runUnder(programs().runtime, a).status, 0);
}

// The second call finds the key and marker the first call made: the same public point, and still
// two items.
TEST_F(InstallationCommands, PublicKeyIsCreatedOnceAndRepeated) {
  const auto first = publicKey();
  EXPECT_EQ(countItems(keychain()), 2);  // the key and its marker
  EXPECT_EQ(publicKey(), first);
  EXPECT_EQ(countItems(keychain()), 2);
}

TEST_F(InstallationCommands, SignaturesVerifyOverTheProofText) {
  const auto point = publicKey();
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {programs().app, "/v1/league/submissions"},
      {programs().app, "/v1/league/heartbeats"},
      {programs().runtime, "/v1/feedback"},
      {programs().runtime, "/v4/family-sessions"},
      {programs().runtime, "/v1/protected-storage/custody/release"},
  };
  for (const auto& [parent, path] : cases) {
    SCOPED_TRACE(path);
    const Outcome o = runUnder(parent, signArguments(path));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(o.out.back(), '\n');
    const auto answer = nlohmann::json::parse(o.out);
    EXPECT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer.at("format"), "vorlune-installation-signature");
    EXPECT_EQ(answer.at("schema"), 1);
    const std::string signature = answer.at("signature");
    // 86 characters decode to 64 bytes: 64 bytes are 512 bits, and 512 / 6 rounded up is 86.
    EXPECT_EQ(signature.size(), 86u);
    const auto raw = vorlune::base64url_decode_strict(signature).value_or(std::vector<std::uint8_t>{});
    // The proof text is a version line, then method, path, body digest, timestamp, nonce and
    // installation id, each ending in a newline. The next check shows one extra byte no longer
    // verifies.
    const std::string proof = "vorlune-installation-proof-v1\nPOST\n" + path + "\n" + kBody + "\n" + kTimestamp + "\n" +
                              kNonce + "\n" + kId + "\n";
    EXPECT_TRUE(verifyP256(point, proof, raw));
    EXPECT_FALSE(verifyP256(point, proof + "x", raw));
  }
}

TEST_F(InstallationCommands, WrongParentsAreRefused) {
  const auto& p = programs();
  const std::vector<std::pair<const char*, fs::path>> parents = {
      {"unsigned", p.unsignedParent},   {"untrusted key claiming the team", p.untrustedApp},
      {"another team", p.otherTeamApp}, {"content changed after signing", p.tamperedApp},
      {"desktop service", p.runtime},
  };
  for (const auto& [name, parent] : parents) {
    SCOPED_TRACE(name);
    expectRejected(runUnder(parent, {"public-key", "--installation-id", kId}));
    expectRejected(runUnder(parent, signArguments("/v1/league/submissions")));
  }
  // The test itself as the parent: an unsigned program.
  expectRejected(run({p.signer.string(), "public-key", "--installation-id", kId}, environment(), home_));
  // No refusal got far enough to write the key or its marker.
  EXPECT_EQ(countItems(keychain()), 0);
}

TEST_F(InstallationCommands, EachPathHasItsOwnParent) {
  // Paths are bound to parents: league paths belong to the app, and /v1/feedback belongs to the
  // runtime.
  expectRejected(runUnder(programs().runtime, signArguments("/v1/league/heartbeats")));
  expectRejected(runUnder(programs().app, signArguments("/v1/feedback")));
  expectRejected(runUnder(programs().untrustedApp, signArguments("/v1/feedback")));
}

TEST_F(InstallationCommands, AnUnsignedOrMisnamedSignerRefusesEverything) {
  for (const auto& signer : {programs().unsignedSigner, programs().misnamedSigner}) {
    SCOPED_TRACE(signer.string());
    expectRejected(runUnder(programs().app, {"public-key", "--installation-id", kId}, signer));
    expectRejected(runUnder(programs().app, signArguments("/v1/league/submissions"), signer));
    expectRejected(runUnder(programs().runtime, signArguments("/v1/feedback"), signer));
  }
  // Neither bad signer wrote anything, whichever parent called it.
  EXPECT_EQ(countItems(keychain()), 0);
}

// The key and its marker are created before the timestamp is checked, so a bad late argument still
// leaves both behind.
TEST_F(InstallationCommands, LateArgumentFailureStillCreatesTheKey) {
  auto a = signArguments("/v1/feedback");
  a[8] = "176722560";  // nine digits
  expectRejected(runUnder(programs().runtime, a));
  EXPECT_EQ(countItems(keychain()), 2);
}

TEST_F(InstallationCommands, DamagedKeychainFailsWithoutCreatingAnotherKey) {
  publicKey();
  // Adds an item file the keychain cannot read. Both commands then fail rather than create another
  // key, and the count of three is the two earlier items plus this file.
  std::ofstream(keychain() / (std::string(64, 'f') + ".item")) << "damaged\n";
  ::chmod((keychain() / (std::string(64, 'f') + ".item")).c_str(), 0600);
  expectRejected(runUnder(programs().app, {"public-key", "--installation-id", kId}));
  expectRejected(runUnder(programs().runtime, signArguments("/v1/feedback")));
  EXPECT_EQ(countItems(keychain()), 3);
}

TEST_F(InstallationCommands, AMissingMarkerIsAddedAgain) {
  const auto first = publicKey();
  int removed = 0;
  // The marker is the one password item; it is found by its kind line and removed. The next
  // public-key call adds it back and keeps the same key.
  for (const auto& e : fs::directory_iterator(keychain())) {
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("\nkind=password\n") != std::string::npos) removed += fs::remove(e.path());
  }
  ASSERT_EQ(removed, 1);
  EXPECT_EQ(publicKey(), first);
  EXPECT_EQ(countItems(keychain()), 2);
}

// Plants a key the signer never created, in its data-protection group, under the installation tag
// for kId and with a token id. The signer then reports secure-enclave assurance and writes no
// marker.
TEST_F(InstallationCommands, ADataProtectionKeyIsUsedWithItsAssurance) {
  vorlune::platform::KeychainStatus status;
  auto store = vorlune::platform::FileKeychain::open(keychain().string(), &status);
  ASSERT_TRUE(store);
  auto key = vorlune::platform::PrivateKey::generateP256();
  vorlune::platform::KeyAttributes attributes;
  attributes.store = vorlune::platform::KeychainStore::dataProtection;
  attributes.accessGroup = std::string(TEST_TEAM) + ".app.vorlune.local.device-signer";
  const std::string tag = "app.vorlune.local.installation-key.v1." + kId;
  attributes.applicationTag.assign(tag.begin(), tag.end());
  attributes.tokenId = "com.apple.setoken";
  ASSERT_EQ(store->addKey(attributes, *key), vorlune::platform::KeychainStatus::success);
  // Releases this process's handle on the keychain folder before the signer opens the same folder.
  store.reset();

  const Outcome o = runUnder(programs().app, {"public-key", "--installation-id", kId});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto answer = nlohmann::json::parse(o.out);
  EXPECT_EQ(answer.at("assurance"), "secure-enclave");
  const auto point = key->publicPoint().value();
  EXPECT_EQ(answer.at("public_key"), vorlune::base64url_encode(point));
  EXPECT_EQ(countItems(keychain()), 1);  // nothing written: no marker, no second key

  const Outcome signed_ = runUnder(programs().runtime, signArguments("/v1/feedback"));
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  const auto raw =
      vorlune::base64url_decode_strict(nlohmann::json::parse(signed_.out).at("signature").get<std::string>());
  const std::string proof = "vorlune-installation-proof-v1\nPOST\n/v1/feedback\n" + kBody + "\n" + kTimestamp + "\n" +
                            kNonce + "\n" + kId + "\n";
  // The planted key, not a new one, signs for the runtime parent too.
  EXPECT_TRUE(verifyP256(point, proof, raw.value()));
}

// Eight signers start together on an empty keychain. All must succeed with the same public key,
// and only one key and one marker may remain, so key creation is serialized across processes.
TEST_F(InstallationCommands, ConcurrentFirstCallsCreateOneKey) {
  std::vector<Started> started;
  for (int i = 0; i < 8; ++i) {
    started.push_back(
        start({programs().app.string(), programs().signer.string(), "public-key", "--installation-id", kId},
              environment(), home_));
  }
  std::set<std::string> keys;
  for (const auto& s : started) {
    const Outcome o = finish(s);
    ASSERT_EQ(o.status, 0) << o.err;
    keys.insert(nlohmann::json::parse(o.out).at("public_key").get<std::string>());
  }
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(countItems(keychain()), 2);
}

TEST_F(InstallationCommands, AnAnswerPastTheFileSizeLimitEndsInTheRejectionLine) {
  // The answer file already holds filler past the limit, so any write of the answer exceeds it.
  // The file must end unchanged while stderr still carries the rejection line.
  publicKey();  // the key exists: the answer is the one thing written
  const fs::path answer = home_ / "answer";
  const std::string filler = vorlune::testing::past_file_size_limit(1);
  vorlune::testing::writeFile(answer, filler);
  // The limit is set on the parent and passes to the signer with the standard output.
  std::vector<std::string> argv =
      vorlune::testing::under_file_size_limit(1, answer.string(), programs().app.string(),
                                              {programs().signer.string(), "public-key", "--installation-id", kId});
  // under_file_size_limit returns the shell's arguments, so /bin/sh is put first to be the program
  // that runs.
  argv.insert(argv.begin(), "/bin/sh");
  const Outcome o = run(argv, environment(), home_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, kRejection);
  EXPECT_EQ(vorlune::testing::readFile(answer), filler);
}

TEST_F(InstallationCommands, AClosedOutputEndsInTheRejectionLine) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);  // nobody will read the answer
  const fs::path err = home_ / "stderr";
  vorlune::platform::LaunchSpec spec;
  spec.program = programs().app.string();
  spec.arguments = {spec.program, programs().signer.string(), "public-key", "--installation-id", kId};
  spec.environment = environment();
  spec.streams = {vorlune::platform::StreamSetup::null(), vorlune::platform::StreamSetup::descriptor(out[1]),
                  vorlune::platform::StreamSetup::file(err.string())};
  auto child = vorlune::platform::posixLauncher().launch(spec);
  ::close(out[1]);
  ASSERT_TRUE(child);
  const auto status = (*child)->wait();
  ASSERT_TRUE(status);
  // The signer must exit normally; an end by signal would not count as the rejection.
  ASSERT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, kRejection);
}

}  // namespace
}  // namespace signer_test
