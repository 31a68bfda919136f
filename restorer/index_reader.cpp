// The strict reader of the archive index. It accepts exactly the documents that the archive
// writer's JSON library accepts for these types and fails with that library's messages and
// positions, so that callers who match on an index error see the same text from us. That is why
// it is a reader of our own: its order of checks and the position each error reports follow
// those rules step by step (see the comments on `fix_position` and the end_* functions).
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <variant>

#include "restorer/archive_index.h"
#include "common/utf8.h"

namespace vorlune::restorer {
namespace {

// Counts how many containers may be open at once. enter_nested decrements before it tests, so with
// 128 the 128th nested array or object fails and at most 127 can be open together.
constexpr int kRecursionLimit = 128;

// A failure of the reader. Syntax errors carry their position from the start; data errors
// (wrong type, unknown key, ...) get the position at which the enclosing value ends.
struct JsonFailure {
  // The text callers see. Once positioned, it ends in " at line L column C".
  std::string message;
  // False until fix_position appends the position at the reader's index. That happens when the
  // failure passes the end of an enclosing container, or straight away for a refused number or a
  // value of the wrong kind.
  bool positioned = false;
};

// Syntax errors, each with one fixed message from syntax_text. The reader raises them through
// error() or peek_error(), which differ only in the byte whose position they report.
enum class Syntax {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,
  kLoneLeadingSurrogateInHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

// Maps each code to its message. These texts are what callers match on, so changing one changes
// the visible error.
const char* syntax_text(Syntax code) {
  switch (code) {
    case Syntax::kEofWhileParsingList:
      return "EOF while parsing a list";
    case Syntax::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case Syntax::kEofWhileParsingString:
      return "EOF while parsing a string";
    case Syntax::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case Syntax::kExpectedColon:
      return "expected `:`";
    case Syntax::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::kExpectedSomeIdent:
      return "expected ident";
    case Syntax::kExpectedSomeValue:
      return "expected value";
    case Syntax::kInvalidEscape:
      return "invalid escape";
    case Syntax::kInvalidNumber:
      return "invalid number";
    case Syntax::kNumberOutOfRange:
      return "number out of range";
    case Syntax::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Syntax::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::kKeyMustBeAString:
      return "key must be a string";
    case Syntax::kLoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Syntax::kTrailingComma:
      return "trailing comma";
    case Syntax::kTrailingCharacters:
      return "trailing characters";
    case Syntax::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  // Reached only for a value outside the enumerators, since every enumerator returns above.
  return "unknown JSON error";
}

// A number as the reader sees it before the target type is known.
using ParsedNumber = std::variant<std::uint64_t, std::int64_t, double>;

// Shortest decimal form that reads back to the same value, written without an exponent and
// always with a decimal point ("1.0", "0.00015", "18446744073709552000.0").
std::string float_text(double value) {
  // NaN and infinity are handled first because their scientific text has no 'e' for the splitting
  // below to find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Scientific form without a precision gives the shortest digits that read back exactly, e.g.
  // 0.00015 becomes "1.5e-04".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 64 characters always hold a double in scientific form
  std::string scientific(buffer, end);
  std::string sign;
  if (!scientific.empty() && scientific[0] == '-') {
    sign = "-";
    scientific.erase(0, 1);
  }
  // For "1.8446744073709552e+19", digits become "18446744073709552" (17 digits) and the exponent
  // becomes 19.
  const std::size_t e = scientific.find('e');
  std::string digits = scientific.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(scientific.substr(e + 1));
  std::string text;
  // Continuing that example, point is 20. That is at least the 17 digits, so three zeros are
  // appended and ".0" follows later, giving "18446744073709552000.0".
  const int point = exponent + 1;  // digits before the decimal point
  // Values below 1: for 1.5e-04 the exponent is -4 and point is -3, so the text is "0." + "000" +
  // "15" = "0.00015".
  if (point <= 0) {
    text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 1.25e+00 gives point 1, so the text is "1" + "." + "25".
    text = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  // Whole numbers still get a fractional part, so 1e0 reads "1.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return sign + text;
}

// A string as it appears inside an error message: quoted, with escapes for quotes, backslashes
// and control characters.
std::string quoted_for_message(const std::string& text) {
  // Used when a string value of the wrong kind is named in an error, e.g. a tab inside it shows as
  // \t.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Both integer kinds read "integer `N`". A double reads "floating point `X`" with X from
// float_text, e.g. "floating point `1.5`".
std::string number_unexpected(const ParsedNumber& number) {
  if (auto* u = std::get_if<std::uint64_t>(&number)) return "integer `" + std::to_string(*u) + "`";
  if (auto* i = std::get_if<std::int64_t>(&number)) return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + float_text(std::get<double>(number)) + "`";
}

// Encodes one code point as UTF-8 without checking it. The callers pass non-surrogate values below
// 0x10000 or a combined surrogate pair. Example: U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 =
// 0xA9.
void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Returns -1 for a non-hex byte. decode_hex_escape uses that to mark the escape invalid while
// still consuming all four bytes.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Built once, on the first call, as a function-local static. Each entry is parsed by strtod from
// the literal "1e<i>", so each power is the correctly rounded double rather than a product of
// repeated multiplications. 309 entries cover 1e0 to 1e308.
const double* powers_of_ten() {
  static const auto table = [] {
    std::array<double, 309> powers{};
    for (std::size_t i = 0; i < powers.size(); ++i) {
      const std::string literal = "1e" + std::to_string(i);
      powers[i] = std::strtod(literal.c_str(), nullptr);
    }
    return powers;
  }();
  return table.data();
}

// Declared ahead so that FieldSpec can hold function pointers taking a Reader.
class Reader;

// How one field of a struct is read, and whether it may be left out.
template <typename T>
struct FieldSpec {
  // Compared byte for byte with the decoded key in the object form. It is unused in the array
  // form, where only the table position counts.
  std::string_view name;
  // Reads one value at the current position and stores it into the matching member of T.
  void (*read)(Reader&, T&);
  bool may_be_absent;      // an optional or defaulted member: a missing key is not an error
  bool defaults_in_array;  // the array form may end before this element
};

// Describes one struct to read_struct. The field table order is the element order of the array
// form.
template <typename T>
struct StructSpec {
  // Named in "invalid type: ..., expected struct X" when the value is neither an array nor an
  // object.
  std::string_view type_name;        // "struct Manifest"
  // Ends the "invalid length N, expected ..." message that a short array form raises.
  std::string_view length_expected;  // "struct Manifest with 6 elements"
  std::span<const FieldSpec<T>> fields;
};

// Makes one forward pass over text_, with index_ as the next byte to read. Every failure is thrown
// as a JsonFailure and caught only by the container reads, which close their bracket first, and
// finally by parse_manifest.
class Reader {
 public:
  // Both text and passed are held by reference, so they must outlive the Reader. parse_manifest
  // keeps both alive for the whole parse.
  Reader(std::string_view text, const PassedText& passed) : text_(text), on_passed_(passed) {}

  // ---- Values of the index's types ----

  std::uint64_t read_u64() {
    // Negative numbers arrive as int64 or double and fractions as double, so only a non-negative
    // integer passes. "-1" gives "invalid value: integer `-1`, expected u64" and "1.5" gives
    // "invalid type: floating point `1.5`, expected u64", positioned after the number.
    const ParsedNumber number = read_number("u64");
    if (auto* u = std::get_if<std::uint64_t>(&number)) return *u;
    throw fix_position(invalid_for(number, "u64"));
  }

  // Non-negative text always parses as uint64, so it is accepted only up to INT64_MAX. For
  // example, 9223372036854775808 is refused as an invalid value for i64.
  std::int64_t read_i64() {
    const ParsedNumber number = read_number("i64");
    if (auto* i = std::get_if<std::int64_t>(&number)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&number)) {
      if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(*u);
      }
    }
    throw fix_position(invalid_for(number, "i64"));
  }

  // A value of another kind is read whole by peek_invalid_type so that the message can quote it,
  // e.g. "invalid type: integer `3`, expected a string".
  std::string read_string() {
    const auto peek = parse_whitespace();
    if (!peek) throw peek_error(Syntax::kEofWhileParsingValue);
    if (*peek != '"') throw peek_invalid_type("a string");
    eat();
    return parse_string();
  }

  // null reads as absent; anything else must be the value's own type.
  template <typename Value, typename ReadValue>
  std::optional<Value> read_optional(ReadValue read_value) {
    if (parse_whitespace() == std::optional<unsigned char>('n')) {
      eat();
      parse_ident("ull");
      return std::nullopt;
    }
    return read_value();
  }

  std::optional<std::uint64_t> read_optional_u64() {
    return read_optional<std::uint64_t>([this] { return read_u64(); });
  }
  std::optional<std::string> read_optional_string() {
    return read_optional<std::string>([this] { return read_string(); });
  }

  // A list whose elements are read by `read_element`, which is called once per element.
  template <typename ReadElement>
  void read_sequence(std::string_view expected, ReadElement read_element) {
    // Shared by every array read. read_element consumes the elements but not the closing bracket,
    // which end_seq takes afterwards.
    const auto peek = parse_whitespace();
    if (!peek) throw peek_error(Syntax::kEofWhileParsingValue);
    if (*peek != '[') throw peek_invalid_type(expected);
    // The depth check comes before '[' is consumed, so a recursion error points at the bracket
    // itself.
    enter_nested();
    eat();
    std::optional<JsonFailure> failure;
    // The visitor's failure is held rather than rethrown, so the depth is restored and the closing
    // bracket is still looked for before the error leaves.
    try {
      read_element();
    } catch (JsonFailure& visit_failure) {
      failure = std::move(visit_failure);
    }
    leave_nested();
    finish_container(failure, &Reader::end_seq);
  }

  // A list of any length; `read_one` reads one element.
  template <typename ReadOne>
  void read_list(std::string_view expected, ReadOne read_one) {
    // first lives in this closure and is passed by reference, so only the first has_next_element
    // call accepts an element without a comma.
    read_sequence(expected, [&] {
      bool first = true;
      while (has_next_element(first)) read_one();
    });
  }

  // Each entry is a two-element array [symbol, count] and is appended in text order. An empty list
  // gives an empty codebook.
  Codebook read_codebook() {
    Codebook codebook;
    read_list("a sequence", [&] { codebook.push_back(read_codebook_entry()); });
    return codebook;
  }

  // Accepts the struct either as an object keyed by field name or as an array in field-table
  // order, as the writer's two index forms produce.
  template <typename T>
  T read_struct(const StructSpec<T>& spec) {
    const auto peek = parse_whitespace();
    if (!peek) throw peek_error(Syntax::kEofWhileParsingValue);
    // Value-initialised, so a member the text leaves out keeps its default and an optional stays
    // empty.
    T value{};
    if (*peek != '[' && *peek != '{') throw peek_invalid_type(spec.type_name);
    const bool array_form = *peek == '[';
    // As in read_sequence, the depth is restored and the closing bracket read even when a field
    // fails, so any pending data error gets the position after the bracket.
    enter_nested();
    eat();
    std::optional<JsonFailure> failure;
    try {
      if (array_form) {
        visit_struct_array(spec, value);
      } else {
        visit_struct_object(spec, value);
      }
    } catch (JsonFailure& visit_failure) {
      failure = std::move(visit_failure);
    }
    leave_nested();
    finish_container(failure, array_form ? &Reader::end_seq : &Reader::end_map);
    return value;
  }

  // The bytes not read yet.
  std::size_t remaining() const { return text_.size() - index_; }

  // Hands text that the reader will not look at again to the caller, a few MiB at a time; every
  // position reported later lies at or after the byte being read, so a margin behind it is plenty.
  void pass_text_behind() {
    // Nothing is handed over until the reader is 4 MiB plus 64 KiB past the last handed byte. Then
    // everything up to 64 KiB behind the current byte is passed in one piece.
    static constexpr std::size_t kStep = std::size_t{4} << 20;
    static constexpr std::size_t kMargin = std::size_t{64} << 10;
    // An empty callback turns this off, and the whole text then stays in use for positions.
    if (!on_passed_ || index_ < passed_ + kStep + kMargin) return;
    const std::size_t end = index_ - kMargin;
    const std::string_view span = text_.substr(passed_, end - passed_);
    // The line feeds are counted before the text goes, because position_text later counts only the
    // kept part after passed_.
    passed_feeds_ += static_cast<std::size_t>(std::count(span.begin(), span.end(), '\n'));
    // If the handed span holds no line feed, the current line began earlier, and the start
    // recorded from an earlier span still holds.
    if (const std::size_t feed = span.rfind('\n'); feed != std::string_view::npos) {
      passed_line_start_ = passed_ + feed + 1;
    }
    passed_ = end;
    // Called only from read_records, once per record, so text is handed over between records and
    // never during one.
    on_passed_(span);
  }

  // After the one top-level value only white space may follow.
  void end() {
    // Only the four JSON white space bytes may follow the top value. The first other byte is
    // reported, e.g. "{...} x" gives trailing characters at the x.
    if (parse_whitespace()) throw peek_error(Syntax::kTrailingCharacters);
  }

 private:
  // ---- Positions ----

  // Line (1-based) and column of byte `index`: the column counts the bytes since the last line feed.
  // Text before `passed_` may be gone; its line feeds were counted when it was passed.
  std::string position_text(std::size_t index) const {
    const std::string_view kept = text_.substr(passed_, index - passed_);
    const std::size_t kept_feed = kept.rfind('\n');
    const std::size_t start_of_line =
        kept_feed != std::string_view::npos ? passed_ + kept_feed + 1 : passed_line_start_;
    const auto line = 1 + passed_feeds_ + static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n'));
    return " at line " + std::to_string(line) + " column " + std::to_string(index - start_of_line);
  }

  // An error at the last byte consumed.
  JsonFailure error(Syntax code) const { return {syntax_text(code) + position_text(index_), true}; }
  // An error at the byte looked at but not consumed.
  JsonFailure peek_error(Syntax code) const {
    // Points one past the peeked byte, so the column names that byte. At the end of the text it
    // stays one past the last byte.
    return {syntax_text(code) + position_text(std::min(text_.size(), index_ + 1)), true};
  }
  // Data errors carry no position until fix_position gives them the reader's index at that moment.
  static JsonFailure data_error(std::string message) { return {std::move(message), false}; }
  // A data error learns its position when the value that raised it has been read to its end.
  JsonFailure fix_position(JsonFailure failure) const {
    // Only the first position counts. An inner container fixes it, and outer containers then pass
    // the failure on unchanged. Syntax errors arrive already positioned.
    if (!failure.positioned) {
      failure.message += position_text(index_);
      failure.positioned = true;
    }
    return failure;
  }

  // The visitor's failure wins; the closing bracket is still consumed first (so a data error
  // reports the position after it), and its own failure counts only when the visitor succeeded.
  void finish_container(std::optional<JsonFailure>& failure, void (Reader::*end_container)()) {
    // Runs end_seq or end_map even after a failed visitor. Any '}' or ']' it consumes moves the
    // index that a pending data error is positioned at.
    try {
      (this->*end_container)();
    } catch (JsonFailure& end_failure) {
      // The closing check's own error is kept only when the visitor succeeded. For example, an
      // extra element after a complete struct array gives trailing characters.
      if (!failure) failure = std::move(end_failure);
    }
    if (failure) throw fix_position(std::move(*failure));
  }

  // Each container entered uses one level. A failure here leaves the counter lowered, but the
  // failure ends the whole parse.
  void enter_nested() {
    if (--remaining_depth_ == 0) throw peek_error(Syntax::kRecursionLimitExceeded);
  }
  // Called by read_sequence and read_struct on both the success and the failure path, so the depth
  // always matches the containers still open.
  void leave_nested() { ++remaining_depth_; }

  // ---- Bytes ----

  std::optional<unsigned char> peek() const {
    // The only bounds check. eat() trusts that a byte was seen first.
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
  }
  // Gives 0 at the end of the text, so digit and sign tests fail there without a separate end
  // check. A real 0 byte in the text stops a number the same way.
  unsigned char peek_or_null() const { return peek().value_or(0); }
  void eat() { ++index_; }
  std::optional<unsigned char> next() {
    auto c = peek();
    if (c) ++index_;
    return c;
  }

  // Skips space, line feed, tab and carriage return, and returns the next byte without consuming
  // it, or nothing at the end.
  std::optional<unsigned char> parse_whitespace() {
    while (true) {
      const auto c = peek();
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        eat();
      } else {
        return c;
      }
    }
  }

  // Each byte is consumed before it is compared, so a mismatch is reported at that byte, e.g.
  // "nulx" gives expected ident at the x.
  void parse_ident(std::string_view rest) {
    for (char expected : rest) {
      const auto c = next();
      if (!c) throw error(Syntax::kEofWhileParsingValue);
      if (*c != static_cast<unsigned char>(expected)) throw error(Syntax::kExpectedSomeIdent);
    }
  }

  // ---- Strings ----

  // Called after the opening quote; consumes through the closing quote.
  std::string parse_string() {
    // Tries the fast path first and falls back to reading from the same start, so the result and
    // errors do not depend on which path ran.
    std::string out;
    if (parse_plain_string(out)) return out;
    while (true) {
      // Copies a run of ordinary bytes at once and stops at a quote, a backslash or a control
      // byte.
      const std::size_t start = index_;
      while (index_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
      }
      out.append(text_.substr(start, index_ - start));
      if (index_ == text_.size()) throw error(Syntax::kEofWhileParsingString);
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"') {
        ++index_;
        // UTF-8 is checked on the whole decoded string once the closing quote is consumed, so the
        // error is reported after the quote. Escapes always append valid UTF-8, so only raw bytes
        // can fail this check.
        if (!is_valid_utf8(out)) throw error(Syntax::kInvalidUnicodeCodePoint);
        return out;
      }
      if (c == '\\') {
        ++index_;
        parse_escape(out);
        continue;
      }
      // The control byte is consumed first so that the error column names it.
      ++index_;
      throw error(Syntax::kControlCharacterWhileParsingString);
    }
  }

  // The common case at the speed of memchr: a string of ASCII up to its closing quote, without
  // escapes or control characters. Anything else is left to the byte-by-byte reading, from the
  // start of the string, so that every error is found where it always was.
  bool parse_plain_string(std::string& out) {
    // Called with index_ just after the opening quote. It consumes nothing unless it succeeds.
    const char* begin = text_.data() + index_;
    // The first quote found may be an escaped one. In that case its backslash lies before it and
    // the special check rejects the fast path.
    const auto* quote = static_cast<const char*>(std::memchr(begin, '"', text_.size() - index_));
    if (quote == nullptr) return false;
    const auto length = static_cast<std::size_t>(quote - begin);
    // The OR of all bytes has its high bit set if any byte is non-ASCII. Such strings take the
    // slow path, whose check validates them as UTF-8.
    unsigned char any_bits = 0;
    bool special = false;
    for (std::size_t i = 0; i < length; ++i) {
      const auto c = static_cast<unsigned char>(begin[i]);
      any_bits |= c;
      special |= (c == '\\') | (c < 0x20);
    }
    if (special || any_bits >= 0x80) return false;
    out.assign(begin, length);
    // Moves past the content and the closing quote together.
    index_ += length + 1;
    return true;
  }

  // Called just after the backslash. An unknown escape letter such as \x is reported at that
  // letter.
  void parse_escape(std::string& out) {
    const auto c = next();
    if (!c) throw error(Syntax::kEofWhileParsingString);
    switch (*c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        parse_unicode_escape(out);
        break;
      default:
        throw error(Syntax::kInvalidEscape);
    }
  }

  std::uint32_t decode_hex_escape() {
    // With fewer than four bytes left, the reader jumps to the end of the text and reports EOF
    // there.
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      throw error(Syntax::kEofWhileParsingString);
    }
    std::uint32_t value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
      if (digit < 0) valid = false;
      value = (value << 4) | static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
    }
    index_ += 4;
    if (!valid) throw error(Syntax::kInvalidEscape);
    return value;
  }

  // Looks at the next byte inside a string and turns the end of the text into EOF while parsing a
  // string.
  unsigned char peek_in_string() const {
    const auto c = peek();
    if (!c) throw error(Syntax::kEofWhileParsingString);
    return *c;
  }

  // A trailing surrogate (DC00 to DFFF) seen first is refused with the lone-leading-surrogate
  // message from the table.
  void parse_unicode_escape(std::string& out) {
    std::uint32_t first = decode_hex_escape();
    if (first >= 0xDC00 && first <= 0xDFFF) throw error(Syntax::kLoneLeadingSurrogateInHexEscape);
    // Any code point outside the surrogate ranges is written directly.
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(first, out);
      return;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (peek_in_string() != '\\') {
      eat();
      throw error(Syntax::kUnexpectedEndOfHexEscape);
    }
    eat();
    if (peek_in_string() != 'u') {
      eat();
      throw error(Syntax::kUnexpectedEndOfHexEscape);
    }
    eat();
    // The second escape must be a trailing surrogate. Otherwise the lone-leading-surrogate message
    // is raised.
    const std::uint32_t second = decode_hex_escape();
    if (second < 0xDC00 || second > 0xDFFF) throw error(Syntax::kLoneLeadingSurrogateInHexEscape);
    append_utf8((((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000, out);
  }

  // ---- Numbers ----

  ParsedNumber read_number(std::string_view expected) {
    // Only '-' or a digit starts a number, so "+1" and ".5" go to peek_invalid_type. The minus
    // sign is consumed here and passed down as positive = false.
    const auto peek = parse_whitespace();
    if (!peek) throw peek_error(Syntax::kEofWhileParsingValue);
    if (*peek == '-') {
      eat();
      return parse_integer(false);
    }
    if (*peek >= '0' && *peek <= '9') return parse_integer(true);
    throw peek_invalid_type(expected);
  }

  // Doubles are "invalid type" and integers of the wrong sign or size are "invalid value", as in
  // the two read_u64 examples.
  static JsonFailure invalid_for(const ParsedNumber& number, std::string_view expected) {
    const bool is_float = std::holds_alternative<double>(number);
    return data_error(std::string(is_float ? "invalid type: " : "invalid value: ") + number_unexpected(number) +
                      ", expected " + std::string(expected));
  }

  // A zero followed by another digit is refused at that digit, e.g. "01" gives invalid number at
  // the '1'.
  ParsedNumber parse_integer(bool positive) {
    const auto first = next();
    if (!first) throw error(Syntax::kEofWhileParsingValue);
    if (*first == '0') {
      const unsigned char after = peek_or_null();
      if (after >= '0' && after <= '9') throw peek_error(Syntax::kInvalidNumber);
      return parse_number(positive, 0);
    }
    // After a minus sign a digit must follow. "-a" gives invalid number at the 'a'.
    if (*first < '1' || *first > '9') throw error(Syntax::kInvalidNumber);
    std::uint64_t significand = *first - '0';
    while (true) {
      const unsigned char c = peek_or_null();
      if (c < '0' || c > '9') return parse_number(positive, significand);
      const std::uint64_t digit = c - '0';
      // Stops before the next digit would overflow. For 18446744073709551615 the last '5' still
      // fits, since (max - 5) / 10 equals the significand. For ...616, 1844674407370955161 exceeds
      // (max - 6) / 10 = 1844674407370955160, and reading moves to parse_long_integer.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return parse_long_integer(positive, significand);
      }
      eat();
      significand = significand * 10 + digit;
    }
  }

  // Runs after the integer digits and chooses the kind of the result by the next byte.
  ParsedNumber parse_number(bool positive, std::uint64_t significand) {
    const unsigned char c = peek_or_null();
    if (c == '.') return parse_decimal(positive, significand, 0);
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, 0);
    // Positive integers always stay uint64, whatever their size.
    if (positive) return significand;
    // Negative zero and magnitudes beyond the signed range become floating point.
    const std::int64_t negated = static_cast<std::int64_t>(0 - significand);
    if (negated >= 0) return -static_cast<double>(significand);
    return negated;
  }

  // Digits past the uint64 limit are dropped and counted as powers of ten. "18446744073709551616"
  // becomes significand 1844674407370955161 with exponent 1, a double near 1.84e19 that read_u64
  // refuses as floating point.
  double parse_long_integer(bool positive, std::uint64_t significand) {
    std::int32_t exponent = 0;
    while (true) {
      const unsigned char c = peek_or_null();
      if (c >= '0' && c <= '9') {
        eat();
        ++exponent;
      } else if (c == '.') {
        return parse_decimal(positive, significand, exponent);
      } else if (c == 'e' || c == 'E') {
        return parse_exponent(positive, significand, exponent);
      } else {
        return float_from_parts(positive, significand, exponent);
      }
    }
  }

  // Each digit after the point lowers the exponent by one. "12.50" gives significand 1250 and
  // exponent -2, so 1250 / 1e2 = 12.5.
  double parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before_point) {
    eat();  // '.'
    std::int32_t exponent_after_point = 0;
    while (true) {
      const unsigned char c = peek_or_null();
      if (c < '0' || c > '9') break;
      const std::uint64_t digit = c - '0';
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        // Further digits cannot change the value: skip them.
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        const unsigned char after = peek_or_null();
        const std::int32_t exponent = exponent_before_point + exponent_after_point;
        if (after == 'e' || after == 'E') return parse_exponent(positive, significand, exponent);
        return float_from_parts(positive, significand, exponent);
      }
      eat();
      significand = significand * 10 + digit;
      --exponent_after_point;
    }
    // A point with no digit after it fails: "1.}" gives invalid number at the '}', and "1." at the
    // end gives EOF while parsing a value.
    if (exponent_after_point == 0) {
      if (peek()) throw peek_error(Syntax::kInvalidNumber);
      throw peek_error(Syntax::kEofWhileParsingValue);
    }
    const std::int32_t exponent = exponent_before_point + exponent_after_point;
    const unsigned char after = peek_or_null();
    if (after == 'e' || after == 'E') return parse_exponent(positive, significand, exponent);
    return float_from_parts(positive, significand, exponent);
  }

  // The written exponent is added to the one already counted from the digits. "2.5e-3" starts with
  // significand 25 and exponent -1, ends at -4, and gives 25 / 1e4 = 0.0025.
  double parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exponent) {
    eat();  // 'e' or 'E'
    bool positive_exponent = true;
    if (peek_or_null() == '+') {
      eat();
    } else if (peek_or_null() == '-') {
      eat();
      positive_exponent = false;
    }
    const auto first = next();
    if (!first) throw error(Syntax::kEofWhileParsingValue);
    // A sign must be followed by a digit. "1e+" at the end gives EOF, and "1ex" gives invalid
    // number at the 'x'.
    if (*first < '0' || *first > '9') throw error(Syntax::kInvalidNumber);
    std::int32_t exponent = *first - '0';
    while (true) {
      const unsigned char c = peek_or_null();
      if (c < '0' || c > '9') break;
      eat();
      const std::int32_t digit = c - '0';
      // An exponent too large for int32 settles the result alone. A non-zero value with a positive
      // exponent is out of range, and anything else becomes a signed zero after the rest of the
      // digits are skipped.
      if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
        // The exponent alone is beyond any double: infinity is an error, zero is zero.
        if (significand != 0 && positive_exponent) throw error(Syntax::kNumberOutOfRange);
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        return positive ? 0.0 : -0.0;
      }
      exponent = exponent * 10 + digit;
    }
    std::int64_t final_exponent =
        positive_exponent ? std::int64_t{starting_exponent} + exponent : std::int64_t{starting_exponent} - exponent;
    // Combining with the counted exponent can leave int32, e.g. -5 - 2147483647. Clamping keeps
    // the type of float_from_parts and pushes such values to overflow or zero.
    final_exponent = std::clamp<std::int64_t>(final_exponent, std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max());
    return float_from_parts(positive, significand, static_cast<std::int32_t>(final_exponent));
  }

  // Up to 308 in magnitude, one multiply or divide by the table power is done. "1e309" is refused,
  // and "0e400" gives 0.0 because a zero value stops first.
  double float_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
    double value = static_cast<double>(significand);
    const double* powers = powers_of_ten();
    std::int64_t remaining = exponent;
    while (true) {
      const std::uint64_t magnitude =
          remaining < 0 ? static_cast<std::uint64_t>(-remaining) : static_cast<std::uint64_t>(remaining);
      if (magnitude <= 308) {
        if (remaining >= 0) {
          value *= powers[magnitude];
          // Catches overflow within the table's range, e.g. "2e308" becomes infinity and is
          // refused as out of range.
          if (std::isinf(value)) throw error(Syntax::kNumberOutOfRange);
        } else {
          value /= powers[magnitude];
        }
        break;
      }
      if (value == 0.0) break;
      if (remaining >= 0) throw error(Syntax::kNumberOutOfRange);
      // Large negative exponents divide by 1e308 step by step until the rest fits the table.
      // "1e-400" divides by 1e308, then by 1e92, and underflows to 0.0.
      value /= 1e308;
      remaining += 308;
    }
    return positive ? value : -value;
  }

  // ---- Wrong kinds of value ----

  // Reads the value that is in the way (so the error can name it) and reports it.
  JsonFailure peek_invalid_type(std::string_view expected) {
    // Reads the whole unexpected scalar so the message can name it and the position lands after
    // it. A malformed scalar, such as "tru", raises its own syntax error instead.
    std::string unexpected;
    switch (peek_or_null()) {
      case 'n':
        eat();
        parse_ident("ull");
        unexpected = "null";
        break;
      case 't':
        eat();
        parse_ident("rue");
        unexpected = "boolean `true`";
        break;
      case 'f':
        eat();
        parse_ident("alse");
        unexpected = "boolean `false`";
        break;
      case '-':
        eat();
        unexpected = number_unexpected(parse_integer(false));
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        unexpected = number_unexpected(parse_integer(true));
        break;
      case '"':
        eat();
        unexpected = "string " + quoted_for_message(parse_string());
        break;
      // Nothing is consumed for '[' or '{'. The error's position uses the index of the bracket, so
      // the column names the byte before it.
      case '[':
        unexpected = "sequence";
        break;
      case '{':
        unexpected = "map";
        break;
      default:
        // A byte that begins no value is reported at that byte as expected value.
        return peek_error(Syntax::kExpectedSomeValue);
    }
    return fix_position(data_error("invalid type: " + unexpected + ", expected " + std::string(expected)));
  }

  // ---- Containers ----

  bool has_next_element(bool& first) {
    // Consumes the separating comma, never the closing ']'. "[1 2]" gives expected `,` or `]` at
    // the '2', and "[1,]" gives trailing comma.
    const auto peek = parse_whitespace();
    if (!peek) throw peek_error(Syntax::kEofWhileParsingList);
    // Once ']' has been seen, every later call also returns false. This lets visit_struct_array
    // check each remaining field.
    if (*peek == ']') return false;
    if (first) {
      first = false;
      return true;
    }
    if (*peek != ',') throw peek_error(Syntax::kExpectedListCommaOrEnd);
    eat();
    const auto after = parse_whitespace();
    if (!after) throw peek_error(Syntax::kEofWhileParsingValue);
    if (*after == ']') throw peek_error(Syntax::kTrailingComma);
    return true;
  }

  // Closes an array whose visitor stopped reading. A comma followed by ']' is a trailing comma,
  // and any further element is trailing characters, e.g. a codebook entry [1,2,3].
  void end_seq() {
    const auto peek = parse_whitespace();
    if (!peek) throw peek_error(Syntax::kEofWhileParsingList);
    if (*peek == ']') {
      eat();
      return;
    }
    if (*peek == ',') {
      eat();
      if (parse_whitespace() == std::optional<unsigned char>(']')) throw peek_error(Syntax::kTrailingComma);
    }
    throw peek_error(Syntax::kTrailingCharacters);
  }

  // On success the object visitor has already stopped at '}'. After a failed visitor this only
  // moves past white space and a directly following '}', which sets where a pending data error is
  // positioned.
  void end_map() {
    const auto peek = parse_whitespace();
    if (!peek) throw peek_error(Syntax::kEofWhileParsingObject);
    if (*peek == '}') {
      eat();
      return;
    }
    if (*peek == ',') throw peek_error(Syntax::kTrailingComma);
    throw peek_error(Syntax::kTrailingCharacters);
  }

  // Exactly two numbers. [] gives "invalid length 0, expected an array of length 2", [5] gives
  // invalid length 1, and a third element is left for end_seq.
  CodebookEntry read_codebook_entry() {
    static constexpr std::string_view kExpected = "an array of length 2";
    CodebookEntry entry;
    read_sequence(kExpected, [&] {
      bool first = true;
      if (!has_next_element(first)) throw data_error("invalid length 0, expected " + std::string(kExpected));
      // Both members are read as u64, so a negative or fractional symbol or count is refused.
      entry.symbol = read_u64();
      if (!has_next_element(first)) throw data_error("invalid length 1, expected " + std::string(kExpected));
      entry.count = read_u64();
    });
    return entry;
  }

  // Fields are read by position. When the array ends early, each remaining field must allow a
  // default. For example, a Record with 8 elements stops at tensor: "invalid length 8, expected
  // struct Record with 9 elements".
  template <typename T>
  void visit_struct_array(const StructSpec<T>& spec, T& value) {
    bool first = true;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const FieldSpec<T>& field = spec.fields[i];
      if (has_next_element(first)) {
        field.read(*this, value);
      } else if (!field.defaults_in_array) {
        throw data_error("invalid length " + std::to_string(i) + ", expected " + std::string(spec.length_expected));
      }
    }
  }

  // Keys may come in any order. Each field table here has at most 24 entries, within the 32 flags
  // of seen.
  template <typename T>
  void visit_struct_object(const StructSpec<T>& spec, T& value) {
    std::array<bool, 32> seen{};
    bool first = true;
    while (true) {
      auto peek = parse_whitespace();
      if (!peek) throw peek_error(Syntax::kEofWhileParsingObject);
      if (*peek == '}') break;
      // The first member needs no comma and later members need one. A leading comma, as in "{,",
      // fails below with key must be a string.
      if (*peek == ',' && !first) {
        eat();
        peek = parse_whitespace();
      } else if (first) {
        first = false;
      } else {
        throw peek_error(Syntax::kExpectedObjectCommaOrEnd);
      }
      if (!peek) throw peek_error(Syntax::kEofWhileParsingValue);
      // Reached after a comma, so "{"a":1,}" fails here as a trailing comma.
      if (*peek == '}') throw peek_error(Syntax::kTrailingComma);
      if (*peek != '"') throw peek_error(Syntax::kKeyMustBeAString);
      eat();
      const std::string key = parse_string();
      std::size_t index = 0;
      while (index < spec.fields.size() && spec.fields[index].name != key) ++index;
      // The message lists every field name in table order, e.g. "unknown field `x`, expected one
      // of `bytes`, `container`, `name`, `sha256`" for Source.
      if (index == spec.fields.size()) throw data_error(unknown_field_message(key, spec));
      // The check comes before the colon and value are read, so a repeated key fails without its
      // value being parsed.
      if (seen[index]) throw data_error("duplicate field `" + key + "`");
      parse_object_colon();
      spec.fields[index].read(*this, value);
      // Marked only after a successful read. Any failure leaves the whole object unfinished
      // anyway.
      seen[index] = true;
    }
    // Runs after '}' is seen. The error is positioned after end_map consumes that brace, and the
    // first missing field in table order is named.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (!seen[i] && !spec.fields[i].may_be_absent) {
        throw data_error("missing field `" + std::string(spec.fields[i].name) + "`");
      }
    }
  }

  // Builds the unknown-field text from the spec's names, joined by ", " with backticks.
  template <typename T>
  static std::string unknown_field_message(const std::string& key, const StructSpec<T>& spec) {
    std::string message = "unknown field `" + key + "`, expected one of ";
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (i > 0) message += ", ";
      message += "`" + std::string(spec.fields[i].name) + "`";
    }
    return message;
  }

  // Expects ':' after a key, allowing white space in between.
  void parse_object_colon() {
    const auto peek = parse_whitespace();
    if (!peek) throw peek_error(Syntax::kEofWhileParsingObject);
    if (*peek != ':') throw peek_error(Syntax::kExpectedColon);
    eat();
  }

  // Read only at or after passed_ once text has been handed over.
  std::string_view text_;
  // The next byte to read. Positions derive from it: error() reports it, peek_error reports the
  // following byte.
  std::size_t index_ = 0;
  // Counts down from kRecursionLimit in enter_nested.
  int remaining_depth_ = kRecursionLimit;
  // Called with each handed span. Held by reference, as noted at the constructor.
  const PassedText& on_passed_;
  std::size_t passed_ = 0;             // text before this has been handed to on_passed_
  std::size_t passed_feeds_ = 0;       // line feeds before passed_
  std::size_t passed_line_start_ = 0;  // the byte after the last of them (0: none)
};

// ---- The index's types, field by field in key order ----

#define VORLUNE_U64_FIELD(Type, key, absent, short_array)                         \
  FieldSpec<Type> {                                                               \
#key, [](Reader & r, Type & v) { v.key = r.read_u64(); }, absent, short_array \
  }
// #key turns the member name into its key, so the key text and the member always match. The absent
// and array-default flags are fixed per macro.
#define VORLUNE_OPTIONAL_U64_FIELD(Type, key)                                     \
  FieldSpec<Type> {                                                               \
#key, [](Reader & r, Type & v) { v.key = r.read_optional_u64(); }, true, true \
  }
#define VORLUNE_OPTIONAL_STRING_FIELD(Type, key)                                     \
  FieldSpec<Type> {                                                                  \
#key, [](Reader & r, Type & v) { v.key = r.read_optional_string(); }, true, true \
  }
#define VORLUNE_CODEBOOK_FIELD(Type, key)                                     \
  FieldSpec<Type> {                                                           \
#key, [](Reader & r, Type & v) { v.key = r.read_codebook(); }, true, true \
  }
#define VORLUNE_STRING_FIELD(Type, key)                                       \
  FieldSpec<Type> {                                                           \
#key, [](Reader & r, Type & v) { v.key = r.read_string(); }, false, false \
  }

// Every member is optional in both forms, so {} or [] gives an AuxiliaryDetails with nothing set.
// The order is alphabetical and is also the array order.
const FieldSpec<AuxiliaryDetails> kAuxiliaryDetailsFields[] = {
    VORLUNE_OPTIONAL_U64_FIELD(AuxiliaryDetails, base_bytes),
    VORLUNE_OPTIONAL_STRING_FIELD(AuxiliaryDetails, base_codec),
    VORLUNE_OPTIONAL_U64_FIELD(AuxiliaryDetails, base_raw_bytes),
    VORLUNE_OPTIONAL_U64_FIELD(AuxiliaryDetails, base_width),
    VORLUNE_OPTIONAL_U64_FIELD(AuxiliaryDetails, blocks),
    VORLUNE_OPTIONAL_STRING_FIELD(AuxiliaryDetails, dtype),
    VORLUNE_OPTIONAL_U64_FIELD(AuxiliaryDetails, position_alphabet),
    VORLUNE_OPTIONAL_U64_FIELD(AuxiliaryDetails, position_bytes),
    VORLUNE_CODEBOOK_FIELD(AuxiliaryDetails, position_codebook),
    VORLUNE_OPTIONAL_U64_FIELD(AuxiliaryDetails, positions),
    VORLUNE_OPTIONAL_U64_FIELD(AuxiliaryDetails, residual_alphabet),
    VORLUNE_CODEBOOK_FIELD(AuxiliaryDetails, residual_codebook),
    VORLUNE_OPTIONAL_U64_FIELD(AuxiliaryDetails, residual_symbols),
};
// The element count in the message matches the 13 entries above.
const StructSpec<AuxiliaryDetails> kAuxiliaryDetailsSpec{
    "struct AuxiliaryDetails", "struct AuxiliaryDetails with 13 elements", kAuxiliaryDetailsFields};

// null or an absent key leaves auxiliary_details empty. Anything else must be an AuxiliaryDetails
// in either form.
void read_auxiliary_details(Reader& reader, Details& details) {
  if (auto value = reader.read_optional<AuxiliaryDetails>([&] { return reader.read_struct(kAuxiliaryDetailsSpec); })) {
    details.auxiliary_details = std::move(*value);
  } else {
    details.auxiliary_details.reset();
  }
}

// All 24 members may be absent or left off the end of the array form. The order is alphabetical
// and gives the array positions.
const FieldSpec<Details> kDetailsFields[] = {
    VORLUNE_OPTIONAL_U64_FIELD(Details, alphabet),
    VORLUNE_OPTIONAL_U64_FIELD(Details, anchor_alphabet),
    VORLUNE_OPTIONAL_U64_FIELD(Details, anchor_bytes),
    VORLUNE_CODEBOOK_FIELD(Details, anchor_codebook),
    VORLUNE_OPTIONAL_U64_FIELD(Details, anchor_sign_bytes),
    VORLUNE_CODEBOOK_FIELD(Details, anchor_sign_codebook),
    VORLUNE_OPTIONAL_U64_FIELD(Details, anchors_per_block),
    VORLUNE_OPTIONAL_U64_FIELD(Details, anchors_per_group),
    VORLUNE_OPTIONAL_U64_FIELD(Details, auxiliary_bytes),
    VORLUNE_OPTIONAL_STRING_FIELD(Details, auxiliary_codec),
    FieldSpec<Details>{"auxiliary_details", read_auxiliary_details, true, true},
    VORLUNE_OPTIONAL_U64_FIELD(Details, auxiliary_raw_bytes),
    VORLUNE_OPTIONAL_U64_FIELD(Details, auxiliary_width),
    VORLUNE_OPTIONAL_U64_FIELD(Details, block_bytes),
    VORLUNE_OPTIONAL_U64_FIELD(Details, blocks),
    VORLUNE_CODEBOOK_FIELD(Details, codebook),
    VORLUNE_OPTIONAL_U64_FIELD(Details, element_size),
    VORLUNE_OPTIONAL_U64_FIELD(Details, elements),
    VORLUNE_OPTIONAL_U64_FIELD(Details, exponent_bytes),
    VORLUNE_OPTIONAL_U64_FIELD(Details, residual_bits),
    VORLUNE_OPTIONAL_STRING_FIELD(Details, residual_codec),
    VORLUNE_OPTIONAL_U64_FIELD(Details, residual_raw_bytes),
    VORLUNE_OPTIONAL_U64_FIELD(Details, source_offset),
    VORLUNE_OPTIONAL_U64_FIELD(Details, symbols),
};
// The count in the message must stay in step with kDetailsFields.
const StructSpec<Details> kDetailsSpec{"struct Details", "struct Details with 24 elements", kDetailsFields};

// Every field is required except tensor. In the array form only tensor follows size.
const FieldSpec<Record> kRecordFields[] = {
    VORLUNE_STRING_FIELD(Record, codec),
    FieldSpec<Record>{"details", [](Reader& r, Record& v) { v.details = r.read_struct(kDetailsSpec); }, false, false},
    VORLUNE_STRING_FIELD(Record, dtype),
    VORLUNE_U64_FIELD(Record, offset, false, false),
    VORLUNE_U64_FIELD(Record, payload_offset, false, false),
    VORLUNE_U64_FIELD(Record, payload_size, false, false),
    VORLUNE_STRING_FIELD(Record, sha256),
    VORLUNE_U64_FIELD(Record, size, false, false),
    // Optional as a key, but the array form must still hold it (null allowed).
    FieldSpec<Record>{"tensor", [](Reader& r, Record& v) { v.tensor = r.read_optional_string(); }, true, false},
};
// The count of 9 matches the table, tensor included.
const StructSpec<Record> kRecordSpec{"struct Record", "struct Record with 9 elements", kRecordFields};

// All four members are required in both forms.
const FieldSpec<Source> kSourceFields[] = {
    VORLUNE_U64_FIELD(Source, bytes, false, false),
    VORLUNE_STRING_FIELD(Source, container),
    VORLUNE_STRING_FIELD(Source, name),
    VORLUNE_STRING_FIELD(Source, sha256),
};
// The count in the message must stay in step with kSourceFields.
const StructSpec<Source> kSourceSpec{"struct Source", "struct Source with 4 elements", kSourceFields};

// The shortest text of one record, ["",[],"",0,0,0,"",0,""], and the comma after it.
constexpr std::size_t kShortestRecordText = 26;

// Every record is read and checked as JSON, but only the first kMaxRecords are held: an index
// that lists more is refused once it has been read whole, and holding them would cost memory out
// of all proportion to the limit.
void read_records(Reader& reader, Manifest& manifest) {
  // Clears records left from a value-initialised Manifest or an earlier records key. A duplicate
  // key is refused in the object form first.
  manifest.records.clear();
  // As many records as the rest of the text can hold, reserved once: growing by doubling would
  // copy the list again and again and, at its last step, hold it twice. Only the entries filled
  // are ever touched, so an index of longer records pays for the rest in address space alone.
  manifest.records.reserve(std::min<std::size_t>(kMaxRecords, reader.remaining() / kShortestRecordText + 1));
  // The list's opening bracket and commas are checked by read_list, and each element here is one
  // whole record.
  reader.read_list("a sequence", [&] {
    // Every record is read and checked in full even past the limit, so a syntax or data error
    // anywhere in the list is still reported.
    const Record record = reader.read_struct(kRecordSpec);
    if (manifest.records.listed() < kMaxRecords) {
      manifest.records.add(record);
    } else {
      manifest.records.count_without_holding();
    }
    // Runs after each record, so the text handed over always lies behind a completed record.
    reader.pass_text_behind();
  });
}

// Every member is required in both forms, and the array form must hold all six in this order.
// zstd_level is the only signed field.
const FieldSpec<Manifest> kManifestFields[] = {
    VORLUNE_U64_FIELD(Manifest, block_size, false, false),
    VORLUNE_STRING_FIELD(Manifest, format),
    FieldSpec<Manifest>{"records", read_records, false, false},
    FieldSpec<Manifest>{"source", [](Reader& r, Manifest& v) { v.source = r.read_struct(kSourceSpec); }, false, false},
    VORLUNE_U64_FIELD(Manifest, version, false, false),
    FieldSpec<Manifest>{"zstd_level", [](Reader& r, Manifest& v) { v.zstd_level = r.read_i64(); }, false, false},
};
// The count of 6 matches the table above.
const StructSpec<Manifest> kManifestSpec{"struct Manifest", "struct Manifest with 6 elements", kManifestFields};

}  // namespace

Result<Manifest> parse_manifest(std::string_view index_text, const PassedText& passed) {
  Reader reader(index_text, passed);
  try {
    Manifest manifest = reader.read_struct(kManifestSpec);
    // Runs only after the manifest parsed, so content after a valid manifest is refused as
    // trailing characters.
    reader.end();
    return manifest;
  } catch (JsonFailure& failure) {
    // Every reader failure becomes an Error carrying exactly the positioned message, the same text
    // callers match on.
    return Error(std::move(failure.message));
  }
}

}  // namespace vorlune::restorer
