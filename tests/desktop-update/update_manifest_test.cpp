/*
 * Checks manifest decoding, the canonical signing text and each validation rule against a golden
 * manifest signed with the test seed. Each table row starts from golden() and changes one thing.
 * It then either signs again, so only the rule under test can refuse, or keeps the old signature,
 * so the signature check must refuse. trust() pairs the one accepted download URL with the test
 * public key. Further tests show that a signed string containing a line break has no signing text,
 * and that an unusable or foreign key refuses everything.
 */
#include "desktop/update/update_manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/desktop-update/update_fixtures.h"

namespace vorlune::desktop::update {
namespace {

using testing::kTestUpdateSeed;
using testing::sign;
using testing::signedManifest;

// The single download URL trust() accepts, and a well-formed lowercase digest of 64 characters.
constexpr const char* kDownload = "https://vorlune.example/api/downloads/macos";
const std::string kDigest(64, 'a');

ManifestTrust trust() { return {kDownload, testing::testUpdateKey()}; }
// 123,456,789 is the byte count that appears in the golden signing text below.
UpdateManifest golden() { return signedManifest(kDownload, kDigest, 123'456'789); }

TEST(UpdateManifestTest, GoldenManifestHasItsSigningTextAndSignature) {
  // Carries an extra "channel" key, which decoding accepts and the signing text leaves out.
  const std::string document = R"({"format":"vorlune-update","schema":1,"platform":"macos-arm64","version":"1.4.0",
    "build":42,"minimum_macos":"13.0","download_url":"https://vorlune.example/api/downloads/macos",
    "sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","bytes":123456789,
    "published_at":"2026-07-14T09:30:00Z","unsigned":false,
    "release_notes":["Faster model downloads.","League progress after restarts."],
    "update_key_id":"vl-update-prod-ed25519-2026-07",
    "update_signature":"GOLDEN_SIGNATURE","channel":"ignored"})";
  // One field per line in a fixed order, each ending in a line feed: the false unsigned flag is
  // written as 0, and the notes follow their count, 2.
  const std::string signingText =
      "vorlune-update-v1\nvl-update-prod-ed25519-2026-07\nmacos-arm64\n1.4.0\n42\n13.0\n"
      "https://vorlune.example/api/downloads/macos\n"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n123456789\n2026-07-14T09:30:00Z\n0\n2\n"
      "Faster model downloads.\nLeague progress after restarts.\n";
  const std::string signature =
      "wGskRkOokLxgJfCSQ/K6+y7BRhBhvnxIWRAyPOtHnrsAfdmyn6bfUakwfWdu3NlrxgC+hGbdHHlfWftYherJAA==";
  std::string withSignature = document;
  // 16 is the length of GOLDEN_SIGNATURE, so exactly that token is overwritten.
  withSignature.replace(withSignature.find("GOLDEN_SIGNATURE"), 16, signature);

  const auto decoded = decodeUpdateManifest(withSignature);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(canonical(*decoded), signingText);
  // Ed25519 signing is deterministic, so this equality shows the fixture's fields produce the same
  // signing text as the decoded document.
  EXPECT_EQ(golden().updateSignature, signature);
  EXPECT_TRUE(valid(*decoded, trust()));
}

struct Change {
  const char* name;
  std::function<void(UpdateManifest&)> change;
  bool signAgain;  // sign the changed fields, so only the rule can refuse
  // Whether valid() must accept the manifest after the change.
  bool accepted;
};

TEST(UpdateManifestTest, EachRuleRefusesEvenWithACorrectSignature) {
  const std::string note240(240, 'n');
  // Boundary pairs mark the limits: 12 notes of 240 characters pass, while a 13th note or a 241st
  // character fails. Three digit runs such as 10.20.300 pass, while 1.4, 1..0 and a suffix fail.
  // The key identifier must match even when the signature is fresh.
  const Change changes[] = {
      {"control", [](UpdateManifest&) {}, true, true},
      {"format", [](UpdateManifest& m) { m.format = "vorlune-updates"; }, true, false},
      {"schema", [](UpdateManifest& m) { m.schema = 2; }, true, false},
      {"platform", [](UpdateManifest& m) { m.platform = "macos-x86_64"; }, true, false},
      {"build 0", [](UpdateManifest& m) { m.build = 0; }, true, false},
      {"build negative", [](UpdateManifest& m) { m.build = -3; }, true, false},
      {"bytes 0", [](UpdateManifest& m) { m.bytes = 0; }, true, false},
      {"bytes negative", [](UpdateManifest& m) { m.bytes = -1; }, true, false},
      {"minimum system", [](UpdateManifest& m) { m.minimumMacos = "14.0"; }, true, false},
      {"url trailing slash", [](UpdateManifest& m) { m.downloadUrl += "/"; }, true, false},
      {"url other path", [](UpdateManifest& m) { m.downloadUrl = "https://vorlune.example/api/downloads/mac"; }, true, false},
      {"url other host", [](UpdateManifest& m) { m.downloadUrl = "https://vorlune.example.net/api/downloads/macos"; }, true, false},
      {"url plain http", [](UpdateManifest& m) { m.downloadUrl = "http://vorlune.example/api/downloads/macos"; }, true, false},
      {"url query", [](UpdateManifest& m) { m.downloadUrl += "?x=1"; }, true, false},
      {"version two numbers", [](UpdateManifest& m) { m.version = "1.4"; }, true, false},
      {"version suffix", [](UpdateManifest& m) { m.version = "1.4.0-beta"; }, true, false},
      {"version empty run", [](UpdateManifest& m) { m.version = "1..0"; }, true, false},
      {"version trailing line feed", [](UpdateManifest& m) { m.version = "1.4.0\n"; }, true, false},
      {"version many digits", [](UpdateManifest& m) { m.version = "10.20.300"; }, true, true},
      {"digest upper case", [](UpdateManifest& m) { m.sha256 = std::string(64, 'A'); }, true, false},
      {"digest short", [](UpdateManifest& m) { m.sha256 = std::string(63, 'a'); }, true, false},
      {"key identifier", [](UpdateManifest& m) { m.updateKeyId = "vl-update-test"; }, true, false},
      {"unsigned", [](UpdateManifest& m) { m.isUnsigned = true; }, true, false},
      {"no notes", [](UpdateManifest& m) { m.releaseNotes.clear(); }, true, false},
      {"13 notes", [](UpdateManifest& m) { m.releaseNotes.assign(13, "note"); }, true, false},
      {"12 notes of 240", [&](UpdateManifest& m) { m.releaseNotes.assign(12, note240); }, true, true},
      {"note of 241", [&](UpdateManifest& m) { m.releaseNotes = {note240 + "n"}; }, true, false},
      {"empty note", [](UpdateManifest& m) { m.releaseNotes = {"a", ""}; }, true, false},
      {"note with line feed", [](UpdateManifest& m) { m.releaseNotes = {"a\nb"}; }, true, false},
      {"note with carriage return", [](UpdateManifest& m) { m.releaseNotes = {"a\rb"}; }, true, false},
      {"note not ASCII", [](UpdateManifest& m) { m.releaseNotes = {"Caf\xc3\xa9"}; }, true, false},
      {"publication time not ASCII", [](UpdateManifest& m) { m.publishedAt = "14 juillet \xc3\xa0 9 h"; }, true, false},
      {"version changed", [](UpdateManifest& m) { m.version = "1.4.1"; }, false, false},
      {"build changed", [](UpdateManifest& m) { m.build = 43; }, false, false},
      {"digest changed", [](UpdateManifest& m) { m.sha256 = std::string(64, 'b'); }, false, false},
      {"bytes changed", [](UpdateManifest& m) { m.bytes += 1; }, false, false},
      {"publication time changed", [](UpdateManifest& m) { m.publishedAt = "2026-07-15T09:30:00Z"; }, false, false},
      {"notes reordered", [](UpdateManifest& m) { std::swap(m.releaseNotes[0], m.releaseNotes[1]); }, false, false},
      {"note removed", [](UpdateManifest& m) { m.releaseNotes.pop_back(); }, false, false},
      {"signature of 63 bytes", [](UpdateManifest& m) {
         // 63 decoded bytes, one short of the 64 bytes of an Ed25519 signature.
         m.updateSignature = base64_encode(std::vector<std::uint8_t>(63, 1)); }, false, false},
      {"signature of 65 bytes", [](UpdateManifest& m) {
         // 65 decoded bytes, one over.
         m.updateSignature = base64_encode(std::vector<std::uint8_t>(65, 1)); }, false, false},
      {"signature with a line break", [](UpdateManifest& m) { m.updateSignature.insert(44, "\n"); }, false, false},
      {"signature unpadded", [](UpdateManifest& m) { m.updateSignature.resize(86); }, false, false},
  };
  // In the unpadded row, a 64-byte signature encodes to 88 base64 characters ending in "==", so
  // resize(86) removes only the padding.
  for (const Change& row : changes) {
    SCOPED_TRACE(row.name);
    // A fresh golden manifest per row keeps one row's change from leaking into the next.
    UpdateManifest m = golden();
    row.change(m);
    // For rows whose change leaves no signing text, such as notes with line breaks, sign keeps the
    // golden signature, so the refusal can come from either check.
    if (row.signAgain) sign(m);
    EXPECT_EQ(valid(m, trust()), row.accepted);
  }
}

// A line break inside a signed string would let one signing text stand for other field values;
// the publication time, which has no rule of its own, is refused too.
TEST(UpdateManifestTest, LineBreakInPublicationTimeHasNoSigningText) {
  // The first value puts a line reading "0" into the joined text after the time; the second ends
  // in a carriage return.
  for (const char* time : {"2026-07-14T09:30:00Z\n0", "2026-07-14T09:30:00Z\r"}) {
    SCOPED_TRACE(time);
    UpdateManifest m = golden();
    m.publishedAt = time;
    // canonical gives no signing text for either value.
    EXPECT_FALSE(canonical(m));
    // Signed over the lines as they would be joined: still refused.
    std::string text = "vorlune-update-v1\nvl-update-prod-ed25519-2026-07\nmacos-arm64\n1.4.0\n42\n13.0\n" +
                       std::string(kDownload) + "\n" + kDigest + "\n123456789\n" + time +
                       "\n0\n2\nFaster model downloads.\nLeague progress after restarts.\n";
    // A genuine signature over that joined text, so only the missing signing text can refuse it.
    m.updateSignature = base64_encode(*platform::signEd25519(text, kTestUpdateSeed));
    EXPECT_FALSE(valid(m, trust()));
  }
}

TEST(UpdateManifestTest, UnusableBuiltInKeyRefusesEverything) {
  const UpdateManifest m = golden();
  // A real public key, but made from another seed than the one the golden manifest was signed
  // with.
  const std::string otherKey = base64_encode(*platform::ed25519PublicKey(std::array<std::uint8_t, 32>{7}));
  // Cases are an empty key, text that is not base64, 31 bytes where an Ed25519 public key has 32,
  // and the foreign key.
  for (const std::string& key : {std::string(), std::string("not base64!"), base64_encode(std::vector<std::uint8_t>(31, 1)),
                                 otherKey}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(valid(m, {kDownload, key}));
  }
  // The same manifest passes with the right key, so each refusal above comes from the key alone.
  EXPECT_TRUE(valid(m, trust()));
}

TEST(UpdateManifestTest, DecodingNeedsEveryKeyWithItsType) {
  // Starts from the golden manifest written back with toJson, so the control row decodes.
  const json::Json good = testing::toJson(golden());
  struct Row {
    const char* name;
    std::function<void(json::Json&)> change;
    bool decodes;
  };
  // Unknown keys are tolerated. A missing or null key, a number given as text or a fraction, bytes
  // of 2^63 (one past the largest int64), or a boolean given as text or 0 are not.
  const Row rows[] = {
      {"control", [](json::Json&) {}, true},
      {"extra key", [](json::Json& j) { j["mirror"] = "https://elsewhere"; }, true},
      {"missing key", [](json::Json& j) { j.erase("published_at"); }, false},
      {"null", [](json::Json& j) { j["sha256"] = nullptr; }, false},
      {"build as text", [](json::Json& j) { j["build"] = "42"; }, false},
      {"build fractional", [](json::Json& j) { j["build"] = 42.5; }, false},
      {"bytes beyond 64-bit signed", [](json::Json& j) { j["bytes"] = 9223372036854775808ull; }, false},
      {"unsigned as text", [](json::Json& j) { j["unsigned"] = "false"; }, false},
      {"unsigned as number", [](json::Json& j) { j["unsigned"] = 0; }, false},
      {"notes with a number", [](json::Json& j) { j["release_notes"] = json::Json::array({"a", 1}); }, false},
      {"notes as text", [](json::Json& j) { j["release_notes"] = "a"; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Json document = good;
    row.change(document);
    EXPECT_EQ(decodeUpdateManifest(document.dump()).has_value(), row.decodes);
  }
  // Empty text, a top-level array, a truncated object and JSON null all fail to decode.
  for (const char* text : {"", "[]", "{", "null"}) EXPECT_FALSE(decodeUpdateManifest(text)) << text;
}

}  // namespace
}  // namespace vorlune::desktop::update
