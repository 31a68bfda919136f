/*
 * Checks the JSON string-literal writers: the strict one refuses text that is not UTF-8, and the
 * lossy one replaces or copies bad bytes. A table covers the classes of character, and a recording
 * sink shows how output is split into pieces and that a refusing sink stops the writing at once.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json/string_literal.h"

namespace {

using vorlune::json::InvalidUtf8;
using vorlune::json::LiteralError;
using vorlune::json::SinkRefused;

// The strict literal as a string, or nothing when it is refused.
std::optional<std::string> strict_literal(std::string_view text) {
  std::string out;
  vorlune::json::StringSink sink(out, SIZE_MAX);
  // A failed write becomes nullopt here, so a refusal compares equal to a row's nullopt.
  if (!vorlune::json::write_string_literal(text, sink)) return std::nullopt;
  return out;
}

// Each class of character under the three treatments of bytes that are not UTF-8: the canonical
// writer refuses them, the restorer's reports replace each with U+FFFD, the keeper's lines copy them.
TEST(StringLiteral, EveryClassOfCharacterUnderEachChoice) {
  // Replaced output has one of these per bad byte: the surrogate's three bytes give three, and a
  // lead byte cut short by a newline gives one before the escape.
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> refused;  // the strict literal, when there is one
    std::string replaced;
    std::string copied;
  } rows[] = {
      {"control: plain ASCII", "abc XYZ 019 ~", "\"abc XYZ 019 ~\"", "\"abc XYZ 019 ~\"", "\"abc XYZ 019 ~\""},
      {"empty", "", "\"\"", "\"\"", "\"\""},
      {"quote and backslash", "\"\\", R"("\"\\")", R"("\"\\")", R"("\"\\")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
      {"other control bytes in lower-case hex", std::string("\0\x01\x0b\x1a\x1f", 5),
       R"("\u0000\u0001\u000b\u001a\u001f")", R"("\u0000\u0001\u000b\u001a\u001f")",
       R"("\u0000\u0001\u000b\u001a\u001f")"},
      {"space, slash and DEL as they are", " /\x7f", "\" /\x7f\"", "\" /\x7f\"", "\" /\x7f\""},
      {"U+2028, U+2029 and multi-byte characters as they are", "\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xf4\x8f\xbf\xbf",
       "\"\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xf4\x8f\xbf\xbf\"", "\"\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xf4\x8f\xbf\xbf\"",
       "\"\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xf4\x8f\xbf\xbf\""},
      {"lone continuation byte", "a\x80z", std::nullopt, "\"a" + fffd + "z\"", "\"a\x80z\""},
      {"overlong form", "\xc0\xaf", std::nullopt, "\"" + fffd + fffd + "\"", "\"\xc0\xaf\""},
      {"surrogate", "\xed\xa0\x80", std::nullopt, "\"" + fffd + fffd + fffd + "\"", "\"\xed\xa0\x80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt, "\"" + fffd + fffd + fffd + fffd + "\"",
       "\"\xf4\x90\x80\x80\""},
      {"cut short at the end", "\xe2\x82", std::nullopt, "\"" + fffd + fffd + "\"", "\"\xe2\x82\""},
      {"cut short by an escape", "\xe2\n", std::nullopt, "\"" + fffd + "\\n\"", "\"\xe2\\n\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(strict_literal(row.text), row.refused);
    EXPECT_EQ(vorlune::json::lossy_string_literal(row.text, InvalidUtf8::replace), row.replaced);
    EXPECT_EQ(vorlune::json::lossy_string_literal(row.text, InvalidUtf8::copy), row.copied);
  }
}

// Keeps each piece it is given, and refuses once it holds `limit` pieces.
class PieceSink final : public vorlune::json::Sink {
 public:
  explicit PieceSink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  bool append(std::string_view piece) override {
    // Checked before storing, so a limit of 2 keeps exactly two pieces and refuses the third.
    if (pieces.size() == limit_) return false;
    pieces.emplace_back(piece);
    return true;
  }
  std::vector<std::string> pieces;

 private:
  std::size_t limit_;
};

TEST(StringLiteral, RunsGoOutWholeAndEscapesApart) {
  PieceSink sink;
  // Runs of plain characters, multi-byte ones included, go out as one piece, while each escape and
  // each replacement goes out on its own.
  ASSERT_TRUE(vorlune::json::write_lossy_string_literal("ab\ncd\xc3\xa9\x80", InvalidUtf8::replace, sink));
  EXPECT_EQ(sink.pieces, (std::vector<std::string>{"\"", "ab", "\\n", "cd\xc3\xa9", "\xef\xbf\xbd", "\""}));
}

TEST(StringLiteral, RefusalsStopTheWriting) {
  PieceSink full(2);
  // With room for two pieces, the opening quote and "ab" are kept and the newline's escape is
  // refused. The lossy writer reports SinkRefused and the strict one reports sink_refused.
  EXPECT_EQ(vorlune::json::write_lossy_string_literal("ab\ncd", InvalidUtf8::copy, full), SinkRefused{});
  EXPECT_EQ(full.pieces, (std::vector<std::string>{"\"", "ab"}));
  PieceSink strictFull(2);
  EXPECT_EQ(vorlune::json::write_string_literal("ab\ncd", strictFull), LiteralError::sink_refused);
  EXPECT_EQ(strictFull.pieces, (std::vector<std::string>{"\"", "ab"}));
  PieceSink open;
  // The bad byte is found only after the text before it is written, so the sink already holds the
  // quote, "ab" and the newline escape, and no closing quote.
  EXPECT_EQ(vorlune::json::write_string_literal("ab\ncd\xff", open), LiteralError::not_utf8);
  EXPECT_EQ(open.pieces, (std::vector<std::string>{"\"", "ab", "\\n"}));
}

}  // namespace
