/*
 * Tests the common text helpers: SHA-256 against known digests and fed in pieces, lower-case hex,
 * base64url without padding, base64 with padding, the UUID forms, and ASCII-only case folding.
 * Each strict decoder is shown refusing malformed input by returning no value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "common/sha256.h"

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Sha256, KnownDigestsAndIncrementalFeedAgree) {
  // These are the published SHA-256 digests of the empty input and of "abc".
  EXPECT_EQ(vorlune::sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(vorlune::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  vorlune::Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish_hex(), vorlune::sha256_hex(std::string_view("abc")));
  // finish() resets, so the object serves again.
  h.update(std::string_view(""));
  // The empty input fed after a finish must give the empty digest, which shows the state was
  // reset.
  EXPECT_EQ(h.finish_hex(), vorlune::sha256_hex(std::string_view("")));
}

TEST(Hex, RoundTripAndStrictLowerCase) {
  std::vector<std::uint8_t> data{0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(vorlune::to_hex(data), "007f80ff");
  EXPECT_EQ(vorlune::from_lower_hex("007f80ff"), data);
  // Upper case is refused even when mixed in, and "abc" has an odd length, so it cannot form whole
  // bytes.
  EXPECT_FALSE(vorlune::from_lower_hex("007F80ff").has_value());
  EXPECT_FALSE(vorlune::from_lower_hex("abc").has_value());
  EXPECT_TRUE(vorlune::is_lower_hex("0a", 2));
  EXPECT_FALSE(vorlune::is_lower_hex("0A", 2));
  // The text must have exactly the given length: "0a" checked against 3 fails.
  EXPECT_FALSE(vorlune::is_lower_hex("0a", 3));
  // Exactly 64 lower-hex characters pass; a "g" or a trailing line feed fails.
  EXPECT_TRUE(vorlune::is_digest_text(std::string(64, 'f')));
  EXPECT_FALSE(vorlune::is_digest_text(std::string(63, 'f') + "g"));
  EXPECT_FALSE(vorlune::is_digest_text(std::string(64, 'f') + "\n"));
}

TEST(Base64Url, EncodesWithoutPaddingAndDecodesStrictly) {
  struct Case {
    std::string raw, encoded;
  };
  // 0xfb 0xff is 11111011 11111111, split into 6-bit groups 62, 63 and 60 (padded with zero bits),
  // which base64url writes as "-", "_" and "8".
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}}) {
    EXPECT_EQ(vorlune::base64url_encode(bytes_of(c.raw)), c.encoded);
    EXPECT_EQ(vorlune::base64url_decode_strict(c.encoded), bytes_of(c.raw));
  }
  // 32 bytes give 43 characters, 64 bytes 86: the lengths the signer's documents rely on.
  EXPECT_EQ(vorlune::base64url_encode(std::vector<std::uint8_t>(32, 1)).size(), 43u);
  // 32 bytes are 256 bits, rounded up to 43 groups of 6; 64 bytes are 512 bits, 86 groups.
  EXPECT_EQ(vorlune::base64url_encode(std::vector<std::uint8_t>(64, 1)).size(), 86u);
  // Refused: padding, a lone character (6 bits, no whole byte), "Zh" whose leftover bits after "f"
  // are not zero, "+" and "/" from the other alphabet, a space and a line feed.
  for (std::string bad : {"Zg==", "Z", "Zh", "Zm9v+", "Zm9v/", "Zm 9v", "Zm9\n"}) {
    EXPECT_FALSE(vorlune::base64url_decode_strict(bad).has_value()) << bad;
  }
}

TEST(Base64, EncodesWithPaddingAndDecodesStrictly) {
  struct Case {
    std::string raw, encoded;
  };
  for (const auto& c :
       std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(vorlune::base64_encode(bytes_of(c.raw)), c.encoded);
    EXPECT_EQ(vorlune::base64_decode_strict(c.encoded), bytes_of(c.raw));
  }
  // Padded output is 4 characters per started group of 3 bytes: 11 groups for 32 bytes give 44.
  EXPECT_EQ(vorlune::base64_encode(std::vector<std::uint8_t>(32, 1)).size(), 44u);
  // Refused: missing or wrong padding, padding alone, the base64url alphabet, line feeds and
  // spaces, nonzero leftover bits ("Zh=="), and data after padding ("Zg=A").
  for (std::string bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "-_8=", "Zm9v\nZm9v", "Zm9v ", "Zh==", "Zg=A"}) {
    EXPECT_FALSE(vorlune::base64_decode_strict(bad).has_value()) << bad;
  }
}

TEST(Uuid, FormsAndTheVersionRule) {
  struct Case {
    const char* name;
    std::string text;
    bool lower, versioned, anyCase;
  };
  // Each case changes one thing from the control: the version digit (first of the third group) or
  // the variant digit (first of the fourth) turns off only the versioned form, upper case leaves
  // only the any-case form, and bad layout or letters fail all three.
  const std::vector<Case> cases = {
      {"control: version 4, variant a", "123e4567-e89b-42d3-a456-426614174000", true, true, true},
      {"version 0", "123e4567-e89b-02d3-a456-426614174000", true, false, true},
      {"version 6", "123e4567-e89b-62d3-a456-426614174000", true, false, true},
      {"variant c", "123e4567-e89b-42d3-c456-426614174000", true, false, true},
      {"upper case", "123E4567-e89b-42d3-a456-426614174000", false, false, true},
      {"hyphen moved", "123e4567e-89b-42d3-a456-426614174000", false, false, false},
      {"too short", "123e4567-e89b-42d3-a456-42661417400", false, false, false},
      {"braces", "{23e4567-e89b-42d3-a456-426614174000", false, false, false},
      {"letter past f", "123g4567-e89b-42d3-a456-426614174000", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vorlune::is_lower_uuid(c.text), c.lower);
    EXPECT_EQ(vorlune::is_versioned_lower_uuid(c.text), c.versioned);
    EXPECT_EQ(vorlune::is_uuid(c.text), c.anyCase);
  }
}

}  // namespace

// Only A-Z change: bytes of UTF-8 text and the neighbours of the letters stay as they are, whatever
// the process's locale.
TEST(AsciiCase, LowersOnlyAsciiLetters) {
  EXPECT_EQ(vorlune::ascii_lower("HTTPS://Example.COM"), "https://example.com");
  // "@", "[", "`" and "{" sit right beside the ASCII letters, and bytes above 0x7f must pass
  // through unchanged.
  EXPECT_EQ(vorlune::ascii_lower("@[`{ \xC3\x84 \xC4\xB0"), "@[`{ \xC3\x84 \xC4\xB0");
  EXPECT_TRUE(vorlune::equal_ignoring_ascii_case("Content-Disposition", "content-disposition"));
  EXPECT_FALSE(vorlune::equal_ignoring_ascii_case("UTF-8", "UTF-8 "));
  EXPECT_FALSE(vorlune::equal_ignoring_ascii_case("\xC3\x84", "\xC3\xA4"));
  // "@" and "`" differ only in the bit that separates upper and lower case letters, yet they are
  // not letters.
  EXPECT_FALSE(vorlune::equal_ignoring_ascii_case("@", "`"));
}
