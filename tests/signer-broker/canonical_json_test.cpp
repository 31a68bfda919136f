/*
 * Tests the canonical JSON reader and writer. Each input is judged by its exact bytes and sorted
 * into one of three outcomes: canonical, parsed but not canonical (or too long), or refused by the
 * reader with a thrown JSONReaderFailure. A table of cases fixes the byte-level rules: whitespace,
 * the closing line feed, key order, integer range and escape forms. Separate tests cover the size
 * limit, which is applied before parsing; the writer's own limit and the kinds it refuses; key
 * sorting; escapes for control bytes; and nesting a million levels deep.
 */
#include "signer/broker/canonical_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlune::signer {
namespace {

// The span points into the string's own storage without copying, so it is valid only while `text`
// lives. In judge that is the whole call.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Splits the reader's two negative answers: an empty optional becomes none, and a thrown
// JSONReaderFailure becomes failure.
enum class Outcome { canonical, none, failure };

// The default limit of 4'194'304 is 4 × 1024 × 1024 bytes, large enough for the multi-megabyte
// deep-nesting inputs below. Only JSONReaderFailure is caught, so any other exception escapes and
// fails the test.
Outcome judge(const std::string& text, std::int64_t maximum = 4'194'304) {
  try {
    return canonicalJSONObject(bytesOf(text), maximum) ? Outcome::canonical : Outcome::none;
  } catch (const JSONReaderFailure&) {
    return Outcome::failure;
  }
}

struct Case {
  const char* name;
  std::string text;
  Outcome expected;
};

TEST(CanonicalJSON, JudgesEachTextByItsBytes) {
  const std::vector<Case> cases = {
      {"empty object", "{}\n", Outcome::canonical},
      {"empty array", "[]\n", Outcome::canonical},
      {"null at top level", "null\n", Outcome::canonical},
      {"text at top level", "\"x\"\n", Outcome::canonical},
      {"booleans", "[true,false]\n", Outcome::canonical},
      {"zero", "0\n", Outcome::canonical},
      {"largest integer", "9007199254740991\n", Outcome::canonical},
      {"keys by unsigned bytes", "{\"B\":1,\"a\":2,\"aa\":3,\"\xC3\xA9\":4}\n", Outcome::canonical},
      {"short escapes", "\"\\b\\t\\n\\f\\r\\\"\\\\\"\n", Outcome::canonical},
      {"NUL as six-byte escape", "\"\\u0000\"\n", Outcome::canonical},
      {"0x1f lower-case escape", "\"\\u001f\"\n", Outcome::canonical},
      {"raw slash", "\"a/b\"\n", Outcome::canonical},
      {"raw 0x7f", "\"\x7f\"\n", Outcome::canonical},
      {"raw non-ASCII", "\"\xC3\xA9\xF0\x9F\x98\x80\"\n", Outcome::canonical},
      {"nested", "{\"a\":[1,{\"b\":null}],\"c\":{}}\n", Outcome::canonical},

      {"empty input", "", Outcome::none},
      {"space after separator", "{\"a\":1, \"b\":2}\n", Outcome::none},
      {"space after colon", "{\"a\": 1}\n", Outcome::none},
      {"keys out of order", "{\"b\":1,\"a\":2}\n", Outcome::none},
      {"no closing line feed", "{}", Outcome::none},
      {"two closing line feeds", "{}\n\n", Outcome::none},
      {"carriage return before line feed", "{}\r\n", Outcome::none},
      {"leading white space", " {}\n", Outcome::none},
      {"duplicate key", "{\"a\":1,\"a\":1}\n", Outcome::none},
      {"fraction", "1.0\n", Outcome::none},
      {"exponent", "1e2\n", Outcome::none},
      {"negative", "-1\n", Outcome::none},
      {"negative zero", "-0\n", Outcome::none},
      {"2^53", "9007199254740992\n", Outcome::none},
      {"2^64 - 1", "18446744073709551615\n", Outcome::none},
      {"escaped capital A", "\"\\u0041\"\n", Outcome::none},
      {"escaped slash", "\"\\/\"\n", Outcome::none},
      {"0x1f upper-case escape", "\"\\u001F\"\n", Outcome::none},
      {"backspace as six-byte escape", "\"\\u0008\"\n", Outcome::none},
      {"non-ASCII escaped", "\"\\u00e9\"\n", Outcome::none},
      {"surrogate pair escaped", "\"\\ud83d\\ude00\"\n", Outcome::none},
      {"nested member out of order", "{\"a\":{\"z\":1,\"y\":2}}\n", Outcome::none},

      {"unclosed object", "{\n", Outcome::failure},
      {"leading zero", "01\n", Outcome::failure},
      {"trailing comma", "[1,]\n", Outcome::failure},
      {"invalid UTF-8", "\"\xff\"\n", Outcome::failure},
      {"raw control byte in text", "\"\x01\"\n", Outcome::failure},
      {"lone surrogate", "\"\\ud83d\"\n", Outcome::failure},
  };
  // Streaming the name makes a failing expectation report which table entry broke.
  for (const Case& c : cases) {
    EXPECT_EQ(judge(c.text), c.expected) << c.name;
  }
}

TEST(CanonicalJSON, ReturnsTheParsedValue) {
  const auto value = canonicalJSONObject(bytesOf("{\"a\":[7,\"\\u0000\"]}\n"), 100);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["a"][0].get<int>(), 7);
  EXPECT_EQ((*value)["a"][1].get<std::string>(), std::string(1, '\0'));
}

TEST(CanonicalJSON, LimitIsCheckedBeforeParsing) {
  const std::string text = "{\"a\":\"b\"}\n";  // 10 bytes
  // The limit is inclusive: a 10-byte text passes at maximum 10 and is refused at 9.
  EXPECT_EQ(judge(text, 10), Outcome::canonical);
  EXPECT_EQ(judge(text, 9), Outcome::none);
  // Too long is "none" even for text the reader would refuse: it is never parsed.
  EXPECT_EQ(judge("{{{\n", 3), Outcome::none);
  EXPECT_EQ(judge("{{{\n", 4), Outcome::failure);
  // A negative limit admits no input at all.
  EXPECT_EQ(judge("{}\n", -1), Outcome::none);
}

TEST(CanonicalJSON, WriterStopsAtTheLimit) {
  // The parsed value carries no trailing line feed; the writer adds one. The expected text is 25
  // bytes, so the loop's last limit is 24.
  const JSONValue value = JSONValue::parse(R"({"key":"a\"b","n":[1,2]})");
  const std::string expected = "{\"key\":\"a\\\"b\",\"n\":[1,2]}\n";
  const auto exact = canonicalJSONBytes(value, static_cast<std::int64_t>(expected.size()));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->text(), expected);
  // Negative, zero, one and one-below-exact limits all return an empty result, never truncated
  // output.
  for (std::int64_t maximum :
       {std::int64_t{-5}, std::int64_t{0}, std::int64_t{1}, static_cast<std::int64_t>(expected.size()) - 1}) {
    EXPECT_FALSE(canonicalJSONBytes(value, maximum)) << maximum;
  }
}

TEST(CanonicalJSON, WriterRefusesKindsThatAreNotAllowed) {
  // Each text has one disallowed kind: a fraction, a negative, a fraction nested inside an object
  // inside an array, and 2^53. The validity check and the writer must agree on every one.
  for (const char* text : {"1.5", "-3", "[1,{\"a\":2.0}]", "9007199254740992"}) {
    const JSONValue value = JSONValue::parse(text);
    EXPECT_FALSE(validCanonicalJSONValue(value)) << text;
    EXPECT_FALSE(canonicalJSONBytes(value, 1000)) << text;
  }
  EXPECT_TRUE(validCanonicalJSONValue(JSONValue::parse("[0,{\"a\":[null,true,\"x\"]}]")));
}

TEST(CanonicalJSON, KeysSortByUnsignedBytesWithPrefixFirst) {
  // The keys arrive out of order. The empty key sorts first and "a" precedes "aa" because a prefix
  // sorts first. "B" (0x42) precedes "a" (0x61), and é's lead byte 0xC3 is above every ASCII byte.
  const JSONValue value = JSONValue::parse("{\"\xC3\xA9\":1,\"aa\":2,\"a\":3,\"B\":4,\"\":5}");
  const auto written = canonicalJSONBytes(value, 1000);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->text(), "{\"\":5,\"B\":4,\"a\":3,\"aa\":2,\"\xC3\xA9\":1}\n");
}

TEST(CanonicalJSON, EveryControlByteHasOneForm) {
  for (int byte = 0; byte < 0x20; ++byte) {
    const JSONValue value = std::string(1, static_cast<char>(byte));
    const auto written = canonicalJSONBytes(value, 100);
    ASSERT_TRUE(written);
    EXPECT_EQ(judge(std::string(written->text())), Outcome::canonical) << byte;
    EXPECT_EQ(written->text().find_first_of("ABCDEF"), std::string_view::npos) << byte;
  }
}

// A document nested a million levels deep must be judged, not crash the stack.
TEST(CanonicalJSON, DeepNestingIsJudgedWithoutRecursion) {
  constexpr std::size_t kDepth = 1'000'000;
  // The million arrays make 2,000,001 bytes, under the default limit.
  std::string arrays(kDepth, '[');
  arrays.append(kDepth, ']');
  arrays.push_back('\n');
  EXPECT_EQ(judge(arrays), Outcome::canonical);

  std::string objects;
  // Each "{\"a\":" is 5 bytes. With 500,000 of them plus "null", the closing braces and the line
  // feed, the text is 3,000,005 bytes.
  for (std::size_t i = 0; i < kDepth / 2; ++i) objects += "{\"a\":";
  objects += "null";
  objects.append(kDepth / 2, '}');
  objects.push_back('\n');
  EXPECT_EQ(judge(objects), Outcome::canonical);

  std::string spaced = objects;
  // Offset 5 × 250,000 = 1,250,000 is the end of the 250,000th "{\"a\":". The added space keeps
  // the text parseable, but no longer canonical.
  spaced.insert(5 * (kDepth / 4), " ");  // after a colon, a quarter of the way in
  EXPECT_EQ(judge(spaced), Outcome::none);

  // Never closed, so the reader throws rather than returning none.
  std::string unclosed(kDepth, '[');
  unclosed.push_back('\n');
  EXPECT_EQ(judge(unclosed), Outcome::failure);

  // The fraction sits a million levels down, yet it still makes the whole text non-canonical. This
  // shows the kind check reaches full depth.
  std::string nonCanonical(kDepth, '[');
  nonCanonical += "1.0";
  nonCanonical.append(kDepth, ']');
  nonCanonical.push_back('\n');
  EXPECT_EQ(judge(nonCanonical), Outcome::none);
}

}  // namespace
}  // namespace vorlune::signer
