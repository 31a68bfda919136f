// The signer client: what it starts and how it judges the answer, first against scripted children,
// then against the real signer in a bundle signed with a generated key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/sha256.h"
#include "common/text.h"
#include "desktop/device_signer.h"
#include "platform/files/descriptor_io.h"
#include "tests/maker-services/maker_stand_in.h"

namespace vorlune::desktop {
namespace {

namespace fs = std::filesystem;
using platform::ScriptedLauncher;

// A fixed installation identifier and the two texts the client reports when registration or a
// proof fails.
const std::string kInstallationId = "0f8e7d6c-5b4a-4392-8190-a1b2c3d4e5f6";
const std::string kKeyText = "This Mac could not create its installation security key.";
const std::string kProofText = "This Mac could not prove its installation identity.";

// A well-formed key reply: an 87-character public key, a 64-character lower-case fingerprint and
// assurance keychain. Any extra text goes just before the closing brace, so it must begin with a
// comma.
std::string keyAnswer(const std::string& extra = "") {
  return R"({"format":"vorlune-installation-key","schema":1,"public_key":")" + std::string(87, 'A') +
         R"(","fingerprint":")" + std::string(64, 'a') + R"(","assurance":"keychain")" + extra + "}";
}
// A well-formed signature reply holding 86 characters and no padding.
std::string signatureAnswer() {
  return R"({"format":"vorlune-installation-signature","schema":1,"signature":")" + std::string(86, 'B') + "\"}";
}

// Only the clock is pinned, to 1765000000, so the timestamp argument can be predicted; randomness
// stays the system's, so nonces still differ between calls.
DeviceSigner::Seams fixedSeams() {
  DeviceSigner::Seams seams = DeviceSigner::systemSeams();
  seams.secondsSinceEpoch = [] { return std::int64_t{1'765'000'000}; };
  return seams;
}

// A failure that is not a HostError is read as a SystemError and shown with its code.
std::string errorText(const SignerFailure& failure) {
  const auto* host = std::get_if<HostError>(&failure);
  return host ? description(*host) : "system error " + std::to_string(std::get<SystemError>(failure).code);
}

TEST(DeviceSignerClient, StartsTheSignerWithExactArgumentsPathOnlyAndNoInput) {
  ScriptedLauncher launcher;
  // Scripts are used in order: the first child answers the registration, the second the proof;
  // each supplies standard output, standard error and an exit record.
  launcher.expect({keyAnswer() + "\n", "", {true, 0, 0, 0}});
  launcher.expect({signatureAnswer() + "\n", "", {true, 0, 0, 0}});
  const DeviceSigner signer(launcher, fs::path("/bundle/Contents/Helpers/S"), kInstallationId, fixedSeams());
  ASSERT_TRUE(signer.deviceKeyRegistration());
  auto proof = signer.installationProofHeaders("/v1/league/heartbeats", "{\"a\":1}");
  ASSERT_TRUE(proof);
  ASSERT_EQ(launcher.launched().size(), 2u);
  const auto& key = launcher.launched()[0];
  EXPECT_EQ(key.program, "/bundle/Contents/Helpers/S");
  EXPECT_EQ(key.arguments, (std::vector<std::string>{"/bundle/Contents/Helpers/S", "public-key", "--installation-id",
                                                     kInstallationId}));
  const auto& sign = launcher.launched()[1];
  // The signing child gets the method, the path, the SHA-256 of the 7 body bytes, the pinned time
  // as decimal text, the nonce and the installation identifier, in exactly that order.
  EXPECT_EQ(sign.arguments,
            (std::vector<std::string>{
                "/bundle/Contents/Helpers/S", "sign", "--method", "POST", "--path", "/v1/league/heartbeats",
                "--body-sha256", sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>("{\"a\":1}"), 7)),
                "--timestamp", "1765000000", "--nonce", proof->nonce, "--installation-id", kInstallationId}));
  for (const auto& spec : launcher.launched()) {
    EXPECT_EQ(spec.environment, std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
    EXPECT_EQ(spec.streams[0].kind, platform::StreamSetup::Kind::null);
    EXPECT_EQ(spec.streams[1].kind, platform::StreamSetup::Kind::pipe);
    EXPECT_EQ(spec.streams[2].kind, platform::StreamSetup::Kind::null);  // never a pipe nobody reads
  }
  // The four proof headers carry the body hash, the timestamp, the nonce and the signature
  // returned by the child.
  EXPECT_EQ(proof->headers(), (platform::HttpHeaders{{"X-Vorlune-Body-SHA256", proof->bodySha256},
                                                     {"X-Vorlune-Proof-Timestamp", "1765000000"},
                                                     {"X-Vorlune-Proof-Nonce", proof->nonce},
                                                     {"X-Vorlune-Proof-Signature", std::string(86, 'B')}}));
  // 43 base64url characters without padding decode to 32 bytes, since 32 bytes need ceil(32 × 4 /
  // 3) = 43 characters.
  EXPECT_EQ(proof->nonce.size(), 43u);
  EXPECT_EQ(base64url_decode_strict(proof->nonce).value_or(std::vector<std::uint8_t>{}).size(), 32u);
}

TEST(DeviceSignerClient, RegistrationAnswerChecks) {
  struct Row {
    const char* name;
    std::string output;
    int status;
    bool accepted;
  };
  std::string padded = keyAnswer();
  // Spaces go in before the closing brace until the reply is exactly 4,096 bytes and still valid
  // JSON; one more space makes 4,097.
  padded.insert(padded.size() - 1, std::string(4096 - padded.size(), ' '));
  std::string over = padded;
  over.insert(over.size() - 1, " ");
  // Each row changes one thing; replacing the first ":1," alters the schema field, which is the
  // first to hold that value.
  const Row rows[] = {
      {"control", keyAnswer(), 0, true},
      {"with the trailing line feed", keyAnswer() + "\n", 0, true},
      {"an unknown key beside the others", keyAnswer(R"(,"note":"x")"), 0, true},
      {"4,096 bytes", padded, 0, true},
      {"4,097 bytes of valid JSON", over, 0, false},
      {"empty", "", 0, false},
      {"exit status 1", keyAnswer(), 1, false},
      {"schema 2", std::string(keyAnswer()).replace(keyAnswer().find(":1,"), 3, ":2,"), 0, false},
      {"schema as text", std::string(keyAnswer()).replace(keyAnswer().find(":1,"), 3, ":\"1\","), 0, false},
      {"another format word",
       R"({"format":"vorlune-installation-signature","schema":1,"public_key":")" + std::string(87, 'A') +
           R"(","fingerprint":")" + std::string(64, 'a') + R"(","assurance":"keychain"})",
       0, false},
      {"assurance Keychain", std::string(keyAnswer()).replace(keyAnswer().find("keychain"), 8, "Keychain"), 0, false},
      {"assurance secure_enclave", std::string(keyAnswer()).replace(keyAnswer().find("keychain"), 8, "secure_enclave"),
       0, false},
      {"a public key one character short",
       std::string(keyAnswer()).replace(keyAnswer().find(std::string(87, 'A')), 87, std::string(86, 'A')), 0, false},
      {"an upper-case fingerprint",
       std::string(keyAnswer()).replace(keyAnswer().find(std::string(64, 'a')), 64, std::string(64, 'A')), 0, false},
      {"no assurance",
       R"({"format":"vorlune-installation-key","schema":1,"public_key":")" + std::string(87, 'A') +
           R"(","fingerprint":")" + std::string(64, 'a') + "\"}",
       0, false},
      {"two objects", keyAnswer() + keyAnswer(), 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedLauncher launcher;
    // The row's status goes into the exit record, so a correct answer with exit status 1 is still
    // refused.
    launcher.expect({row.output, "", {true, row.status, 0, 0}});
    const DeviceSigner signer(launcher, fs::path("/s"), kInstallationId, fixedSeams());
    auto registration = signer.deviceKeyRegistration();
    if (row.accepted) {
      ASSERT_TRUE(registration) << errorText(registration.error());
      EXPECT_EQ(registration->publicKey, std::string(87, 'A'));
      EXPECT_EQ(registration->assurance, formats::KeyAssurance::keychain);
    } else {
      ASSERT_FALSE(registration);
      EXPECT_EQ(errorText(registration.error()), kKeyText);
    }
  }
}

TEST(DeviceSignerClient, SignatureAnswerChecks) {
  struct Row {
    const char* name;
    std::string output;
    bool accepted;
  };
  std::string padded = signatureAnswer();
  // Same padding method, up to the 1,024-byte limit for a signature reply.
  padded.insert(padded.size() - 1, std::string(1024 - padded.size(), ' '));
  const Row rows[] = {
      {"control", signatureAnswer() + "\n", true},
      {"1,024 bytes", padded, true},
      {"1,025 bytes of valid JSON", padded + " ", false},
      {"schema 2", std::string(signatureAnswer()).replace(signatureAnswer().find(":1,"), 3, ":2,"), false},
      {"a signature of 87 characters",
       std::string(signatureAnswer()).replace(signatureAnswer().find(std::string(86, 'B')), 86, std::string(87, 'B')),
       false},
      {"a signature with padding",
       std::string(signatureAnswer())
           .replace(signatureAnswer().find(std::string(86, 'B')), 86, std::string(84, 'B') + "=="),
       false},
      {"the key answer", keyAnswer(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedLauncher launcher;
    launcher.expect({row.output, "", {true, 0, 0, 0}});
    const DeviceSigner signer(launcher, fs::path("/s"), kInstallationId, fixedSeams());
    auto proof = signer.installationProofHeaders("/v1/league/submissions", "body");
    if (row.accepted) {
      ASSERT_TRUE(proof) << errorText(proof.error());
    } else {
      ASSERT_FALSE(proof);
      EXPECT_EQ(errorText(proof.error()), kProofText);
    }
  }
}

// The allow-list, written out here so that a changed entry shows: each path starts the signer
// with that path exactly.
TEST(DeviceSignerClient, EveryListedPathStartsTheSigner) {
  // The allow-list written out; each path must start exactly one child.
  for (const char* path :
       {"/v1/league/submissions", "/v1/league/heartbeats", "/v1/protected-storage/status",
        "/v1/protected-storage/custody/prepare", "/v1/protected-storage/custody/commit",
        "/v1/protected-storage/custody/restore", "/v1/protected-storage/custody/release", "/v1/feedback"}) {
    SCOPED_TRACE(path);
    ScriptedLauncher launcher;
    launcher.expect({signatureAnswer(), "", {true, 0, 0, 0}});
    const DeviceSigner signer(launcher, fs::path("/s"), kInstallationId, fixedSeams());
    ASSERT_TRUE(signer.installationProofHeaders(path, "body"));
    ASSERT_EQ(launcher.launched().size(), 1u);
    // Argument 5 is the path: program, sign, --method, POST, --path, path.
    EXPECT_EQ(launcher.launched()[0].arguments.at(5), path);
  }
}

TEST(DeviceSignerClient, RefusalsBeforeAnyChildStarts) {
  struct Row {
    const char* name;
    std::string path;
    bool signerKnown;
    std::function<void(DeviceSigner::Seams&)> change;
    std::string text;
  };
  // Path and location problems give the rejection text; a random or clock fault gives the launch
  // text, yet no child starts in either case.
  const std::string rejected = "The native request was rejected.";
  const std::string launch = "Vorlune AI could not start its private service.";
  const Row rows[] = {
      {"a trailing slash", "/v1/league/heartbeats/", true, nullptr, rejected},
      {"one letter in upper case", "/v1/league/Heartbeats", true, nullptr, rejected},
      {"no leading slash", "v1/league/heartbeats", true, nullptr, rejected},
      {"a query", "/v1/league/heartbeats?x=1", true, nullptr, rejected},
      {"empty", "", true, nullptr, rejected},
      {"a path the signer accepts only from the desktop service", "/v4/family-sessions", true, nullptr, rejected},
      {"no signer location", "/v1/league/heartbeats", false, nullptr, rejected},
      {"the random generator fails", "/v1/league/heartbeats", true,
       [](DeviceSigner::Seams& s) { s.secureRandom = [](std::span<std::uint8_t>) { return false; }; }, launch},
      {"a nine-digit time", "/v1/league/heartbeats", true,
       [](DeviceSigner::Seams& s) { s.secondsSinceEpoch = [] { return std::int64_t{999'999'999}; }; }, launch},
      {"an eleven-digit time", "/v1/league/heartbeats", true,
       [](DeviceSigner::Seams& s) { s.secondsSinceEpoch = [] { return std::int64_t{10'000'000'000}; }; }, launch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedLauncher launcher;
    DeviceSigner::Seams seams = fixedSeams();
    if (row.change) row.change(seams);
    const DeviceSigner signer(launcher, row.signerKnown ? std::optional<fs::path>("/s") : std::nullopt, kInstallationId,
                              seams);
    auto proof = signer.installationProofHeaders(row.path, "body");
    ASSERT_FALSE(proof);
    EXPECT_EQ(errorText(proof.error()), row.text);
    // Every refusal is decided before launching, so the scripted launcher records nothing.
    EXPECT_TRUE(launcher.launched().empty());
  }
  ScriptedLauncher launcher;
  // Built without seams, so defaults apply; a missing signer gives registration a different text
  // from the one proofs get.
  const DeviceSigner absent(launcher, std::nullopt, kInstallationId);
  auto registration = absent.deviceKeyRegistration();
  ASSERT_FALSE(registration);
  EXPECT_EQ(errorText(registration.error()), "The private service did not become ready.");
}

TEST(DeviceSignerClient, ALaunchFailureIsThePlatformsErrorUnchanged) {
  ScriptedLauncher launcher;
  ScriptedLauncher::Script failing;
  // The launch itself fails with EACCES, and that code must come back as a SystemError, not as the
  // key text.
  failing.launchError = EACCES;
  launcher.expect(failing);
  const DeviceSigner signer(launcher, fs::path("/s"), kInstallationId);
  auto registration = signer.deviceKeyRegistration();
  ASSERT_FALSE(registration);
  ASSERT_TRUE(std::holds_alternative<SystemError>(registration.error()));
  EXPECT_EQ(std::get<SystemError>(registration.error()).code, EACCES);
}

TEST(DeviceSignerClient, TwoProofsOfOneBodyDifferOnlyInNonceAndSignature) {
  ScriptedLauncher launcher;
  launcher.expect({signatureAnswer(), "", {true, 0, 0, 0}});
  launcher.expect({signatureAnswer(), "", {true, 0, 0, 0}});
  const DeviceSigner signer(launcher, fs::path("/s"), kInstallationId, fixedSeams());
  auto first = signer.installationProofHeaders("/v1/league/submissions", "same body");
  auto second = signer.installationProofHeaders("/v1/league/submissions", "same body");
  ASSERT_TRUE(first && second);
  // Only the nonce and signature may change; the pinned clock keeps the timestamp equal and the
  // same body keeps the hash equal.
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_EQ(first->bodySha256, second->bodySha256);
  EXPECT_EQ(first->bodySha256, sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>("same body"), 9)));
}

// Real children that misbehave: a script stands in for the signer.
class MisbehavingSigner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorlune-signer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
  }
  void TearDown() override { fs::remove_all(work_); }
  // Writes a /bin/sh script at one fixed path, so each row overwrites the previous one, and makes
  // it executable by the owner.
  fs::path script(const std::string& body) {
    const fs::path path = work_ / "signer";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0700));
    return path;
  }
  fs::path work_;
};

TEST_F(MisbehavingSigner, EndedAfterTheTimeLimitOrTheCapNeverWaitingOnStandardError) {
  struct Row {
    const char* name;
    std::string body;
    bool accepted;
  };
  const std::string answer = keyAnswer();
  // The stderr row passes only because standard error is null, so a megabyte written there cannot
  // block; the rows that never end, write endlessly or close output and linger must be cut off by
  // the time limit or the size cap.
  const Row rows[] = {
      {"control: answers at once", "printf '%s\\n' '" + answer + "'", true},
      {"a megabyte on standard error first (nobody reads it)",
       "head -c 1048576 /dev/zero >&2; printf '%s\\n' '" + answer + "'", true},
      {"never ends", "printf '%s\\n' '" + answer + "'; exec sleep 60", false},
      {"writes without end", "exec cat /dev/zero", false},
      {"closes its output and lingers", "printf '%s\\n' '" + answer + "'; exec >&-; sleep 60", false},
      {"reads standard input: it is empty, not the parent's", "read line; printf '%s\\n' '" + answer + "'", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceSigner::Seams seams = fixedSeams();
    seams.timeLimit = std::chrono::seconds(5);  // the signers that answer do so well within it
    const DeviceSigner signer(platform::posixLauncher(), script(row.body), kInstallationId, seams);
    const auto started = std::chrono::steady_clock::now();
    auto registration = signer.deviceKeyRegistration();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));  // the lingering ones sleep 60 s
    if (row.accepted) {
      EXPECT_TRUE(registration) << errorText(registration.error());
    } else {
      ASSERT_FALSE(registration);
      EXPECT_EQ(errorText(registration.error()), kKeyText);
    }
  }
}

// ---- the real signer, in a bundle whose main program (signed as the application) runs the client

std::vector<std::string> runProbe(const std::vector<std::string>& arguments) {
  // Runs the probe bundle's main program with PATH only and standard error inherited, so its
  // diagnostics reach the test log; standard output is read up to 64 KiB.
  platform::LaunchSpec spec;
  spec.program = std::string(PROBE_BUNDLE) + "/Contents/MacOS/VorluneLocal";
  spec.arguments = {spec.program};
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  spec.environment = {"PATH=/usr/bin:/bin"};
  spec.streams = {platform::StreamSetup::null(), platform::StreamSetup::pipe(), platform::StreamSetup::inherit()};
  auto child = platform::posixLauncher().launch(spec);
  EXPECT_TRUE(child);
  if (!child) return {};
  const std::string output = platform::readToEnd((*child)->output().get(), 1 << 16).value();
  // The probe exits 0 even when it prints an error line, so failures show in the lines it prints.
  EXPECT_EQ((*child)->wait()->shellCode(), 0);
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits each line at its first ": "; lines without one are dropped and a repeated name keeps its
// last value.
std::map<std::string, std::string> headerMap(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> headers;
  for (const std::string& line : lines) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return headers;
}

TEST(RealDeviceSigner, RegistersAKeyAndItsProofsVerifyOverTheExactBody) {
  const std::string id = "1b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b";
  const auto first = runProbe({"register", id});
  // Registration prints three lines: the public key, its fingerprint and the assurance.
  ASSERT_EQ(first.size(), 3u) << (first.empty() ? "" : first[0]);
  EXPECT_EQ(first[2], "keychain");
  EXPECT_EQ(runProbe({"register", id}), first);  // the same key on every call
  const auto point = base64url_decode_strict(first[0]);
  ASSERT_TRUE(point);
  // The fingerprint is the SHA-256 hex of the decoded key bytes, not of its text.
  EXPECT_EQ(first[1], sha256_hex(*point));

  const std::string body = R"({"period_id":"D-20261213T000000Z"})";
  const auto headers = headerMap(runProbe({"proof", id, "/v1/league/heartbeats", body}));
  ASSERT_EQ(headers.size(), 4u);
  // The signed text is rebuilt line by line from the headers and the identifier, each line ending
  // in a line feed, so verification covers exactly these fields.
  const std::string proof = "vorlune-installation-proof-v1\nPOST\n/v1/league/heartbeats\n" +
                            headers.at("X-Vorlune-Body-SHA256") + "\n" + headers.at("X-Vorlune-Proof-Timestamp") +
                            "\n" + headers.at("X-Vorlune-Proof-Nonce") + "\n" + id + "\n";
  EXPECT_EQ(headers.at("X-Vorlune-Body-SHA256"),
            sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  EXPECT_TRUE(testing::installationSignatureVerifies(first[0], proof, headers.at("X-Vorlune-Proof-Signature")));
  std::string otherBody = proof;
  // "PUT " keeps the length unchanged, so the check fails only because the method differs.
  otherBody.replace(otherBody.find("POST"), 4, "PUT ");
  EXPECT_FALSE(testing::installationSignatureVerifies(first[0], otherBody, headers.at("X-Vorlune-Proof-Signature")));
}

TEST(RealDeviceSigner, AProofSentOverHttpsVerifiesInTheStandInOverTheExactBody) {
  const std::string id = "3b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b";
  const auto registration = runProbe({"register", id});
  ASSERT_EQ(registration.size(), 3u);
  testing::MakerStandIn maker(MAKER_TEST_CA);
  maker.expectInstallation(registration[0], id);
  maker.reply("/v1/league/heartbeats", 200, R"({"progress":{}})");
  const std::string body = "{\"period_id\":\"W-20261207T000000Z\",\"note\":\"caf\u00e9 \\u00e9\"}";
  // The probe sends over HTTPS, trusting the test CA file, and prints "ok", the status and the
  // reply body.
  EXPECT_EQ(runProbe({"send", id, maker.host(), "/v1/league/heartbeats", body, std::string(MAKER_TEST_CA) + "/ca.pem"}),
            std::vector<std::string>{R"(ok 200 {"progress":{}})"});
  const auto requests = maker.requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::MakerRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/league/heartbeats");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.proofValid, true);
  EXPECT_EQ(request.headers.at("x-vorlune-product-namespace"), "ai");
  EXPECT_EQ(request.headers.at("x-vorlune-product-audience"), "vorlune-ai");
  EXPECT_EQ(request.headers.at("x-vorlune-component-version"), "1.2.0");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_EQ(request.headers.at("accept"), "application/json");

  // The same proof checked against another installation's identifier fails: the check is real.
  testing::MakerStandIn other(MAKER_TEST_CA);
  other.expectInstallation(registration[0], "4b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b");
  runProbe({"send", id, other.host(), "/v1/league/heartbeats", body, std::string(MAKER_TEST_CA) + "/ca.pem"});
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].proofValid, false);
}

TEST(RealDeviceSigner, PathsForAnotherParentAreRefusedWithTheProofText) {
  const std::string id = "2b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b";
  // "/v1/feedback" is on the list, but the signer serves it only to the runtime, not the application.
  EXPECT_EQ(runProbe({"proof", id, "/v1/feedback", "{}"}), std::vector<std::string>{"error: " + kProofText});
  EXPECT_EQ(runProbe({"proof", id, "/v1/league/heartbeats/", "{}"}),
            std::vector<std::string>{"error: The native request was rejected."});
  // An upper-case installation identifier is refused at registration with the key text.
  EXPECT_EQ(runProbe({"register", "2B2C3D4E-5F60-4718-8A9B-0C1D2E3F4A5B"}),
            std::vector<std::string>{"error: " + kKeyText});
}

}  // namespace
}  // namespace vorlune::desktop
