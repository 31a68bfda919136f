/*
 * Checks the control JSON layer from four sides: the strict parser's refusals and limits, the
 * bounds walk over values built in memory, the canonical serializer's exact bytes, and
 * parse_canonical's rule that only the exact canonical text is accepted. Each refusal is a
 * ProtocolError whose message text is compared, so the messages themselves are part of what is
 * checked. A last test compares the canonical serializer with Python's json module on 500 seeded
 * random objects. It runs Python as a child process through the platform launcher and matches the
 * two outputs line by line.
 */
#include "worker/ipc/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/process/launcher.h"

namespace {

using vorlune::inference::ipc::canonical_control_json;
using vorlune::inference::ipc::Json;
using vorlune::inference::ipc::parse_canonical;
using vorlune::inference::ipc::parse_strict_json;
using vorlune::inference::ipc::ProtocolError;
using vorlune::inference::ipc::validate_bounded_json;

// nested_arrays(2, "1") gives [[1]].
std::string nested_arrays(int count, const std::string& inner) {
  return std::string(count, '[') + inner + std::string(count, ']');
}

// array_of_numbers(3) gives [1,1,1]; the root array is one more value on top of the numbers.
std::string array_of_numbers(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i ? ",1" : "1");
  return text + "]";
}

// Keys are k0, k1 and so on, so no two collide; object_of_members(2) gives {"k0":0,"k1":0}.
std::string object_of_members(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

// Returns the refusal text, or "" when the text is accepted.
std::string strict_outcome(const std::string& text) {
  try {
    parse_strict_json(text);
    return "";
  } catch (const ProtocolError& error) {
    return error.what();
  }
}

struct StrictCase {
  const char* name;
  std::string text;
  std::string refusal;  // "" = accepted; a trailing '*' means "starts with"
};

TEST(StrictJson, BoundaryTable) {
  // The prefix form is used where the parser's own detail follows the fixed message.
  const std::string not_json = "control payload is not valid JSON: *";
  // Duplicate keys are refused at any depth, but the same key in different objects is not, and a
  // syntax error is reported ahead of a duplicate. The count pairs both fit one cap of 16384 if
  // the root, each key and each value count once: 1+16383 and 1+2×8191 fit, while 1+16384 and
  // 1+2×8192 do not. A scalar root is accepted here; the object requirement is applied by the
  // frame reader and the canonical writer.
  const std::vector<StrictCase> cases = {
      {"duplicate key", R"({"a":1,"a":2})", "control JSON contains a duplicate object key"},
      {"same key in sibling objects", R"({"x":{"k":1},"y":{"k":2}})", ""},
      {"same key at two depths", R"({"a":{"a":1}})", ""},
      {"duplicate deep inside", R"({"a":[{"b":1,"c":{"d":1,"d":2}}]})", "control JSON contains a duplicate object key"},
      {"syntax error wins over duplicate", R"({"a":1,"a":2)", not_json},
      {"17 arrays, innermost empty", nested_arrays(17, ""), ""},
      {"17 arrays around a number", nested_arrays(17, "1"), "control JSON exceeds maximum nesting depth"},
      {"16 arrays around a number", nested_arrays(16, "1"), ""},
      {"16383 numbers", array_of_numbers(16383), ""},
      {"16384 numbers", array_of_numbers(16384), "control JSON contains too many values"},
      {"8191 members", object_of_members(8191), ""},
      {"8192 members", object_of_members(8192), "control JSON contains too many values"},
      {"NUL in string", R"({"a":"x\u0000y"})", "control JSON contains NUL"},
      {"NUL in key", R"({"x\u0000":1})", "control JSON key contains NUL"},
      {"overflowing number", R"({"a":1e400})", not_json},
      {"empty text", "", not_json},
      {"whitespace only", " \n", not_json},
      {"trailing comma", R"({"a":1,})", not_json},
      {"comment", "{} // x", not_json},
      {"two values", "{} {}", not_json},
      {"surrounding whitespace", " \t\r\n{}\n ", ""},
      {"raw control character", "{\"a\":\"\x01\"}", not_json},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", not_json},
      {"lone surrogate", R"({"a":"\ud800"})", not_json},
      {"paired surrogates", R"({"a":"\ud83d\ude00"})", ""},
      {"scalar root", "7", ""},
      {"single quotes", "{'a':1}", not_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = strict_outcome(c.text);
    if (!c.refusal.empty() && c.refusal.back() == '*') {
      const std::string prefix = c.refusal.substr(0, c.refusal.size() - 1);
      EXPECT_EQ(outcome.rfind(prefix, 0), 0u) << outcome;
      // The outcome must also be longer than the prefix, so the detail after the colon cannot be
      // empty.
      EXPECT_GT(outcome.size(), prefix.size());
    } else {
      EXPECT_EQ(outcome, c.refusal);
    }
  }
}

TEST(StrictJson, NumberKinds) {
  // Integers up to the uint64 maximum stay unsigned, the int64 minimum stays signed, and one past
  // the uint64 maximum becomes a float rather than failing.
  EXPECT_TRUE(parse_strict_json("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(parse_strict_json("-9223372036854775808").is_number_integer());
  EXPECT_FALSE(parse_strict_json("-9223372036854775808").is_number_unsigned());
  EXPECT_TRUE(parse_strict_json("18446744073709551616").is_number_float());
  EXPECT_TRUE(parse_strict_json("1.0").is_number_float());
  // -0 is parsed as an integer zero, so canonical output writes it as 0.
  const Json minus_zero = parse_strict_json("-0");
  EXPECT_TRUE(minus_zero.is_number_integer());
  EXPECT_FALSE(minus_zero.is_number_float());
  EXPECT_EQ(canonical_control_json(Json{{"a", minus_zero}}), "{\"a\":0}\n");
}

TEST(BoundsWalk, RefusesInMemoryValuesTheReaderCannotMake) {
  struct Case {
    const char* name;
    Json value;
    const char* refusal;
  };
  // None of these values can come out of parse_strict_json, so validate_bounded_json has to find
  // them itself when a payload is built in code.
  const std::vector<Case> cases = {
      {"infinity", Json{{"a", std::numeric_limits<double>::infinity()}}, "control JSON contains a non-finite number"},
      {"NaN", Json{{"a", std::numeric_limits<double>::quiet_NaN()}}, "control JSON contains a non-finite number"},
      {"NUL string", Json{{"a", std::string("x\0y", 3)}}, "control JSON contains NUL"},
      {"NUL key", Json{{std::string("k\0", 2), 1}}, "control JSON key contains NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      validate_bounded_json(c.value);
      // Reaching this line means the walk accepted a value it must refuse.
      ADD_FAILURE() << "accepted";
    } catch (const ProtocolError& error) {
      EXPECT_STREQ(error.what(), c.refusal);
    }
  }
}

TEST(CanonicalJson, ByteRule) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = std::string("x\x01y");
  value["\xc3\xa9"] = true;
  const std::string text = canonical_control_json(value);
  EXPECT_EQ(text, "{\"a\":\"x\\u0001y\",\"b\":1,\"\xc3\xa9\":true}\n");
  EXPECT_EQ(text.size(), 33u);

  EXPECT_EQ(canonical_control_json(Json::object()), "{}\n");
  EXPECT_EQ(canonical_control_json(Json{{"s", "\"\\\b\f\n\r\t\x1f/\x7f"}}),
            "{\"s\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u001f/\x7f\"}\n");
  // Keys come out sorted, and signed, unsigned, null, empty array and boolean values each print in
  // compact form, the uint64 maximum exactly.
  EXPECT_EQ(canonical_control_json(
                Json{{"n", -5}, {"u", 18446744073709551615ull}, {"z", nullptr}, {"l", Json::array()}, {"f", false}}),
            "{\"f\":false,\"l\":[],\"n\":-5,\"u\":18446744073709551615,\"z\":null}\n");
}

TEST(CanonicalJson, KeyOrderIsUnsignedBytes) {
  Json value = Json::object();
  // Keys compare as unsigned bytes: "" < "B" (0x42) < "a" (0x61) < "ab" < "b" (0x62) < the key
  // whose first byte is 0xC3; a signed char comparison would put that key first.
  for (const char* key : {"b", "\xc3\xa9", "ab", "a", "B", ""}) value[key] = 0;
  EXPECT_EQ(canonical_control_json(value), "{\"\":0,\"B\":0,\"a\":0,\"ab\":0,\"b\":0,\"\xc3\xa9\":0}\n");
}

TEST(CanonicalJson, RefusesNonObjectsAndOversizedText) {
  for (const Json& root : {Json::array(), Json("s"), Json(3)}) {
    try {
      canonical_control_json(root);
      ADD_FAILURE() << root.dump();
    } catch (const ProtocolError& error) {
      EXPECT_STREQ(error.what(), "control payload must be an object");
    }
  }
  // {"a":"..."} plus line feed is 9 bytes of frame around the string.
  const std::size_t fitting = vorlune::inference::ipc::kMaxControlBytes - 9;
  EXPECT_EQ(canonical_control_json(Json{{"a", std::string(fitting, 'x')}}).size(),
            vorlune::inference::ipc::kMaxControlBytes);
  try {
    canonical_control_json(Json{{"a", std::string(fitting + 1, 'x')}});
    ADD_FAILURE() << "oversized text written";
  } catch (const ProtocolError& error) {
    EXPECT_STREQ(error.what(), "control payload exceeds maximum length");
  }
}

TEST(CanonicalJson, InvalidUtf8FailsInsideTheLibrary) {
  try {
    // A non-UTF-8 string is not a protocol refusal: the JSON library's own exception must pass
    // through unchanged, so catching ProtocolError here counts as a failure.
    canonical_control_json(Json{{"a", std::string("\xff")}});
    ADD_FAILURE() << "invalid UTF-8 written";
  } catch (const ProtocolError&) {
    ADD_FAILURE() << "must not be a protocol error";
  } catch (const Json::exception&) {
  }
}

TEST(CanonicalAcceptance, OnlyTheExactCanonicalBytes) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Only the exact canonical bytes are accepted: reordered keys, a missing or extra line feed,
  // inner whitespace, -0, escaped non-ASCII, an escaped slash and uppercase hex in an escape all
  // give an empty optional, though each is valid JSON.
  const std::vector<Case> cases = {
      {"{\"a\":2,\"b\":1}\n", true},
      {"{\"b\":1,\"a\":2}\n", false},
      {"{\"a\":2,\"b\":1}", false},
      {"{\"a\": 2,\"b\":1}\n", false},
      {"{\"a\":2,\"b\":1}\n\n", false},
      {"{\"a\":-0}\n", false},
      {"{\"a\":0}\n", true},
      {"{\"a\":\"\\u00e9\"}\n", false},
      {"{\"a\":\"\\/\"}\n", false},
      {"{\"a\":\"\\u001F\"}\n", false},
      {"{\"a\":\"\\u001f\"}\n", true},
      {"[]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_canonical(c.text, 1024).has_value(), c.accepted);
  }
  // The second argument is a byte limit: "{}\n" is 3 bytes, so a limit of 2 refuses it and 3
  // accepts it.
  EXPECT_FALSE(parse_canonical("{}\n", 2).has_value());
  EXPECT_TRUE(parse_canonical("{}\n", 3).has_value());
  // Text that is not JSON at all throws instead of returning an empty optional.
  EXPECT_THROW(parse_canonical("{", 1024), ProtocolError);
}

// --- independent oracle: Python's json with sorted keys and compact separators ---

std::string random_string(std::mt19937& rng) {
  // The pieces cover quote, backslash, slash, control bytes with and without short escapes, byte
  // 0x7f and multi-byte sequences, so every escaping rule gets exercised; a drawn length of 0
  // makes empty strings and empty keys possible.
  static const std::vector<std::string> pieces = {
      "a",
      "Z",
      "0",
      " ",
      "\"",
      "\\",
      "/",
      "\x01",
      "\x1f",
      "\x7f",
      "\b",
      "\f",
      "\n",
      "\r",
      "\t",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "key",
      "\xe4\xb8\xad",
  };
  std::uniform_int_distribution<int> length(0, 6);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  for (int i = length(rng); i > 0; --i) text += pieces[pick(rng)];
  return text;
}

Json random_value(std::mt19937& rng, int depth) {
  // Past depth 3 the range stops at 4, so only scalars and strings are produced and recursion
  // ends; starting from depth 1, containers nest at most three levels below the root object.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 4 : 6);
  switch (kind(rng)) {
    case 0:
      return nullptr;
    case 1:
      return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    case 2:
      return std::uniform_int_distribution<std::int64_t>(std::numeric_limits<std::int64_t>::min(),
                                                         std::numeric_limits<std::int64_t>::max())(rng);
    case 3:
      return std::uniform_int_distribution<std::uint64_t>()(rng);
    case 4:
      return random_string(rng);
    case 5: {
      Json array = Json::array();
      for (int i = std::uniform_int_distribution<int>(0, 4)(rng); i > 0; --i)
        array.push_back(random_value(rng, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (int i = std::uniform_int_distribution<int>(0, 5)(rng); i > 0; --i)
        object[random_string(rng)] = random_value(rng, depth + 1);
      return object;
    }
  }
}

TEST(CanonicalJson, MatchesPythonSortedCompactDump) {
  const std::string python = PYTHON3_EXECUTABLE;
  if (python.empty()) GTEST_SKIP() << "python3 not found at configure time";

  // The process id in the directory name keeps concurrent runs from sharing files.
  const auto dir = std::filesystem::temp_directory_path() / ("vorlune-json-oracle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input_path = dir / "input.jsonl";
  const auto output_path = dir / "output.jsonl";
  const auto script_path = dir / "oracle.py";

  // A fixed seed makes the 500 cases the same on every run, so a mismatch can be reproduced by its
  // index.
  std::mt19937 rng(20261213);
  std::vector<std::string> ours;
  {
    std::ofstream input(input_path, std::ios::binary);
    for (int i = 0; i < 500; ++i) {
      Json object = Json::object();
      for (int m = std::uniform_int_distribution<int>(0, 6)(rng); m > 0; --m)
        object[random_string(rng)] = random_value(rng, 1);
      // Fed to both sides as ASCII-escaped JSON so each side does its own decoding.
      const std::string sent = object.dump(-1, ' ', /*ensure_ascii=*/true);
      input << sent << '\n';
      // Our side goes through the strict parser and then the canonical serializer; the stored text
      // includes the trailing line feed.
      ours.push_back(canonical_control_json(parse_strict_json(sent)));
    }
  }
  {
    std::ofstream script(script_path);
    // Python reads each line, sorts keys and uses compact separators, writing non-ASCII text raw
    // as UTF-8; since UTF-8 byte order matches code point order, its key order should equal the
    // unsigned-byte order checked above.
    script << "import json, sys\n"
              "out = open(sys.argv[2], 'wb')\n"
              "for line in open(sys.argv[1], 'rb'):\n"
              "    value = json.loads(line)\n"
              "    text = json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
              "    out.write(text.encode('utf-8') + b'\\n')\n";
  }
  vorlune::platform::LaunchSpec spec;
  spec.program = python;
  // argv[0] is the program path, followed by the script and its input and output files.
  spec.arguments = {python, script_path.string(), input_path.string(), output_path.string()};
  spec.environment = vorlune::platform::currentEnvironment();
  // Inherited streams let Python's error output appear in the test log.
  spec.streams.fill(vorlune::platform::StreamSetup::inherit());
  auto child = vorlune::platform::posixLauncher().launch(spec);
  ASSERT_TRUE(child);
  const auto status = (*child)->wait();
  ASSERT_TRUE(status);
  // A nonzero exit means the script failed, so there is no output worth comparing.
  ASSERT_EQ(status->shellCode(), 0);

  std::ifstream output(output_path, std::ios::binary);
  std::string line;
  std::size_t index = 0;
  while (std::getline(output, line)) {
    ASSERT_LT(index, ours.size());
    // getline drops the line feed, so it is added back before comparing with our bytes.
    EXPECT_EQ(line + "\n", ours[index]) << "case " << index;
    ++index;
  }
  // Equal counts show Python produced neither fewer nor more lines than were sent.
  EXPECT_EQ(index, ours.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
