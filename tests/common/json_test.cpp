/*
 * Tests the strict JSON reader, the canonical writer and the field reader. The reader cases fix
 * which refusal wins when several apply, check_bounds covers values built in code, and a deep
 * nesting test shows reading and writing do not recurse. The writer must match the library's
 * compact dump byte for byte and refuse numbers, broken UTF-8 and binary as the number rule asks;
 * its sink limit is exact. read_fields needs exactly the listed keys with members of the right
 * type.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/fields.h"
#include "common/json/reader.h"
#include "common/json/writer.h"

namespace {

using vorlune::json::Json;
using vorlune::json::Numbers;
using vorlune::json::ReadError;
using vorlune::json::ReadRules;
using vorlune::json::WriteError;

// Depth n gives n opening and n closing brackets: 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictReader, RefusalsAndTheirPrecedence) {
  // At most depth 2, and at most 7 values and keys counted together.
  const ReadRules rules{/*max_depth=*/2, /*max_values=*/7, /*nul_allowed=*/false};
  struct Case {
    const char* name;
    std::string text;
    std::optional<ReadError> refusal;
  };
  // Counting in "seven values and keys fit": the root object, three keys and three values make 7;
  // "[3]" adds one more, 8. The precedence shown: a syntax error wins over everything, a repeated
  // key wins over too_deep even when the depth fault comes first, and otherwise the first fault in
  // document order wins.
  const std::vector<Case> cases = {
      {"control: same key in sibling objects", R"([{"a":1},{"a":2}])", std::nullopt},
      {"depth 2 is the bound", "[[1]]", std::nullopt},
      {"a scalar beyond the bound", "[[[1]]]", ReadError::too_deep},
      {"an empty container beyond the bound", "[[[[]]]]", ReadError::too_deep},
      {"repeated key", R"({"a":1,"a":2})", ReadError::duplicate_key},
      {"repeated key in an inner object", R"({"o":{"k":1,"k":1}})", ReadError::duplicate_key},
      {"syntax wins over a repeated key", R"({"a":1,"a":2)", ReadError::not_json},
      {"repeated key wins over depth", R"({"a":[[[]]],"a":1})", ReadError::duplicate_key},
      {"NUL in a key", "{\"a\\u0000\":1}", ReadError::nul_in_key},
      {"NUL in a string", "[\"\\u0000\"]", ReadError::nul_in_string},
      {"seven values and keys fit", R"({"a":1,"b":2,"c":[]})", std::nullopt},
      {"eight do not", R"({"a":1,"b":2,"c":[3]})", ReadError::too_many_values},
      {"first failure in document order", "[\"\\u0000\",[[[]]]]", ReadError::nul_in_string},
      {"trailing bytes", "{} x", ReadError::not_json},
      {"a NUL byte and trailing bytes", std::string("{}\0x", 4), ReadError::not_json},
      {"a NUL byte at the end", std::string("[1]\0", 4), ReadError::not_json},
      {"a raw NUL byte in a string", std::string("[\"\0\"]", 5), ReadError::not_json},
      {"comments refused", "{}//", ReadError::not_json},
      {"empty input", "", ReadError::not_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = vorlune::json::read_strict(c.text, rules);
    if (!c.refusal) {
      EXPECT_TRUE(read);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, *c.refusal);
    // The detail text is empty exactly for not_json; every other refusal carries one.
    EXPECT_EQ(read.error().detail.empty(), *c.refusal != ReadError::not_json);
  }
}

TEST(StrictReader, BoundsOfBuiltValues) {
  // {"a":[1,2]} counts 5: the object, the key, the array and two numbers.
  EXPECT_EQ(vorlune::json::check_bounds(Json{{"a", {1, 2}}}, ReadRules{}).value(), 5u);
  // NaN can be put into a built value though no JSON text can hold it, so check_bounds reports it.
  EXPECT_EQ(vorlune::json::check_bounds(Json{{"a", NAN}}, ReadRules{}).error().kind, ReadError::non_finite_number);
  EXPECT_TRUE(vorlune::json::check_bounds(Json{{"a", std::string(1, '\0')}}, ReadRules{.nul_allowed = true}));
}

TEST(StrictReader, DeepNestingNeverDeepensTheStack) {
  // Far deeper than any thread stack allows for a recursive walk, sanitizers included.
  const std::string deep = nested_arrays(200000);
  // The default rules accept 200000 levels; a bound of 16 turns the same text into too_deep.
  EXPECT_TRUE(vorlune::json::read_strict(deep, ReadRules{}));
  EXPECT_EQ(vorlune::json::read_strict(deep, ReadRules{.max_depth = 16}).error().kind, ReadError::too_deep);
  const Json value = Json::parse(deep);
  std::string text;
  // The sink holds exactly the input's size and the text must come back unchanged, so
  // write_canonical adds no line feed.
  vorlune::json::StringSink sink(text, deep.size());
  EXPECT_TRUE(vorlune::json::write_canonical(value, sink, Numbers::counted));
  EXPECT_EQ(text, deep);
}

// The canonical form is the JSON library's compact form with UTF-8 kept: the worker's frames
// were written that way before this writer, and peers compare the bytes.
TEST(CanonicalWriter, MatchesTheLibrarysCompactForm) {
  const std::vector<Json> values = {
      Json::object(),
      Json::array(),
      Json{{"s", "\"\\\b\f\n\r\t\x01\x1f/\x7f"}},
      Json{{"", 0}, {"B", 0}, {"a", 0}, {"ab", 0}, {"b", 0}, {"\xc3\xa9", 0}, {"\xf0\x9f\x98\x80", 0}},
      Json{{"edges", "\xc2\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\xe2\x80\xa8"}},
      Json{{"n", -5}, {"u", 18446744073709551615ull}, {"z", nullptr}, {"t", true}, {"f", false}},
      Json{{"f", 0.1}, {"g", 1e300}, {"h", -0.0}, {"i", 1.0}},
      Json::parse(R"({"a":[1,{"b":[[],{}]},"x"],"c":{"d":null}})"),
  };
  for (const Json& value : values) {
    SCOPED_TRACE(value.dump());
    // canonical_line appends a line feed; the reference is the compact dump with no indent,
    // ensure_ascii off so UTF-8 stays raw, and the strict error handler.
    const auto text = vorlune::json::canonical_line(value, Numbers::finite, 4096);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, value.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n");
  }
}

TEST(CanonicalWriter, Refusals) {
  struct Case {
    const char* name;
    Json value;
    Numbers numbers;
    std::optional<WriteError> refusal;
  };
  // Numbers::counted takes only non-negative integers up to 2^53 - 1 = 9007199254740991; 2^53, -1
  // and even 1.0 are refused. The UTF-8 cases each break the encoding in the way their name says,
  // and a key is checked like a value.
  const std::vector<Case> cases = {
      {"control: largest counted integer", Json{{"n", (1ull << 53) - 1}}, Numbers::counted, std::nullopt},
      {"2^53", Json{{"n", 1ull << 53}}, Numbers::counted, WriteError::number_refused},
      {"negative", Json{{"n", -1}}, Numbers::counted, WriteError::number_refused},
      {"float", Json{{"n", 1.0}}, Numbers::counted, WriteError::number_refused},
      {"lone continuation byte", Json{{"s", "\x80"}}, Numbers::finite, WriteError::not_utf8},
      {"overlong form", Json{{"s", "\xc0\xaf"}}, Numbers::finite, WriteError::not_utf8},
      {"surrogate", Json{{"s", "\xed\xa0\x80"}}, Numbers::finite, WriteError::not_utf8},
      {"above U+10FFFF", Json{{"s", "\xf4\x90\x80\x80"}}, Numbers::finite, WriteError::not_utf8},
      {"cut short", Json{{"s", "\xe2\x82"}}, Numbers::finite, WriteError::not_utf8},
      {"cut short by a quote", Json{{"s", "\xe2\x82\""}}, Numbers::finite, WriteError::not_utf8},
      {"overlong three-byte form", Json{{"s", "\xe0\x80\xaf"}}, Numbers::finite, WriteError::not_utf8},
      {"overlong four-byte form", Json{{"s", "\xf0\x8f\xbf\xbf"}}, Numbers::finite, WriteError::not_utf8},
      {"never starts a character", Json{{"s", "ok\xf5"}}, Numbers::finite, WriteError::not_utf8},
      {"invalid key", Json{{"\xff", 1}}, Numbers::finite, WriteError::not_utf8},
      {"binary", Json{{"b", Json::binary({1})}}, Numbers::finite, WriteError::not_writable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = vorlune::json::canonical_line(c.value, c.numbers, 4096);
    if (c.refusal) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), *c.refusal);
    } else {
      EXPECT_TRUE(text);
    }
  }
}

TEST(CanonicalWriter, TheSinkLimitIsExact) {
  // Exactly 12 fits, one byte less is refused, and 3 shows the refusal when the limit is hit
  // early.
  const Json value{{"a", "xyz"}};  // {"a":"xyz"} and a line feed: 12 bytes
  EXPECT_EQ(vorlune::json::canonical_line(value, Numbers::finite, 12).value(), "{\"a\":\"xyz\"}\n");
  EXPECT_EQ(vorlune::json::canonical_line(value, Numbers::finite, 11).error(), WriteError::sink_refused);
  EXPECT_EQ(vorlune::json::canonical_line(value, Numbers::finite, 3).error(), WriteError::sink_refused);
}

struct Descriptor {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t small = 0;
  std::vector<std::string> tags;
};

// Fails on a non-array or on any non-string element; tags are appended as it goes, so a failed
// read may leave some in out.
bool read_tags(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const Json& tag : value) {
    if (!tag.is_string()) return false;
    out.push_back(tag.get<std::string>());
  }
  return true;
}

TEST(FieldReader, ExactKeysAndTypedMembers) {
  using namespace vorlune::json;
  const auto read = [](const Json& value) {
    Descriptor d;
    // text needs a string; whole needs a non-negative integer that fits the member's type; member
    // hands the value to read_tags.
    const bool ok =
        read_fields<Descriptor>(value,
                                {text("name", &Descriptor::name), whole("size", &Descriptor::size),
                                 whole("small", &Descriptor::small), member("tags", &Descriptor::tags, read_tags)},
                                d);
    return ok ? std::optional<Descriptor>(d) : std::nullopt;
  };
  // size is 2^64 - 1 and small 2^32 - 1, the largest values of their types; the case putting 2^32
  // into small must fail.
  const Json good = Json::parse(R"({"name":"n","size":18446744073709551615,"small":4294967295,"tags":["x"]})");
  const auto control = read(good);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->name, "n");
  EXPECT_EQ(control->size, 18446744073709551615ull);
  EXPECT_EQ(control->small, 4294967295u);
  EXPECT_EQ(control->tags, std::vector<std::string>{"x"});

  struct Case {
    const char* name;
    const char* key;
    Json replacement;  // null: remove the key
  };
  const std::vector<Case> cases = {
      {"missing key", "name", nullptr},
      {"name not text", "name", 1},
      {"negative size", "size", -1},
      {"float size", "size", 1.0},
      {"small beyond 32 bits", "small", 4294967296ull},
      {"tag not text", "tags", Json::array({1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json changed = good;
    // A null replacement means the key is removed.
    if (c.replacement.is_null()) {
      changed.erase(c.key);
    } else {
      changed[c.key] = c.replacement;
    }
    EXPECT_FALSE(read(changed));
  }
  // An extra key fails as surely as a missing one, and a non-object fails outright.
  Json extra = good;
  extra["more"] = 1;
  EXPECT_FALSE(read(extra));
  EXPECT_FALSE(read(Json::array()));
  // Order does not matter, but the sets must be equal: leaving out "name" fails.
  EXPECT_TRUE(has_exact_keys(good, {"tags", "small", "size", "name"}));
  EXPECT_FALSE(has_exact_keys(good, {"tags", "small", "size"}));
}

}  // namespace
