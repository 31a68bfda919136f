/*
 * Parses a Localizable.strings text into a map from key to text, and lists the {{...}}
 * placeholders in a text. parseStrings strips a byte-order mark and checks UTF-8, then a Reader
 * walks the text once with a cursor and a line counter, alternating skipBlanks with the parts of
 * one "key" = "value"; entry. The first error records failure_ and stops the parse, and its line
 * is reported through StringsParseError.
 */
#include "localization/strings_table.h"

#include <cstdint>

#include "common/utf8.h"

namespace vorlune::localization {
namespace {

// Only code points up to 0xFFFF reach this, since \U takes four hex digits, so three bytes is the
// most needed. Example: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void appendUtf8(std::string& out, std::uint32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<StringsTable> table(StringsParseError* error) {
    StringsTable table;
    // A round starts only when skipBlanks finds a character, so trailing blanks and comments end
    // the loop cleanly.
    while (skipBlanks()) {
      std::string key, value;
      if (!quoted(key) || !skipBlanks() || !expect('=') || !skipBlanks() || !quoted(value) || !skipBlanks() ||
          !expect(';')) {
        // A failure without its own message, such as a missing '=' or ';', gets the generic one.
        return fail(error, failure_.empty() ? "expected \"key\" = \"value\";" : failure_);
      }
      // A duplicate key fails the whole table rather than keeping either value.
      if (!table.emplace(std::move(key), std::move(value)).second) return fail(error, "key given twice");
    }
    // skipBlanks also returns false on an unclosed comment; failure_ tells that case apart from a
    // clean end.
    if (!failure_.empty()) return fail(error, failure_);
    return table;
  }

 private:
  std::optional<StringsTable> fail(StringsParseError* error, std::string message) {
    if (error != nullptr) *error = {line_, std::move(message)};
    return std::nullopt;
  }

  // Skips white space and comments; false at the end of the text or in an unclosed comment.
  bool skipBlanks() {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c == '\n') {
        ++line_, ++at_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++at_;
      } else if (text_.substr(at_).starts_with("//")) {
        // Stops on the newline rather than past it, so the next turn counts the line.
        at_ = std::min(text_.find('\n', at_), text_.size());
      } else if (text_.substr(at_).starts_with("/*")) {
        std::size_t end = text_.find("*/", at_ + 2);
        if (end == std::string_view::npos) return failure_ = "unclosed comment", false;
        // Line breaks inside a block comment are counted so that later errors report the right
        // line.
        for (std::size_t i = at_; i < end; ++i) line_ += text_[i] == '\n';
        at_ = end + 2;
      } else {
        return true;
      }
    }
    return false;
  }

  bool expect(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool quoted(std::string& out) {
    if (!expect('"')) return false;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      // A raw line break ends the value with an error; the \n escape is how a value holds one.
      if (c == '\n') return failure_ = "line break inside a string", false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (!escape(out)) return false;
    }
    return failure_ = "unterminated string", false;
  }

  bool escape(std::string& out) {
    if (at_ >= text_.size()) return failure_ = "unterminated string", false;
    char c = text_[at_++];
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 'U':
        return unicode(out);
      default:
        return failure_ = "unknown escape", false;
    }
  }

  bool unicode(std::string& out) {
    if (at_ + 4 > text_.size()) return failure_ = "short \\U escape", false;
    std::uint32_t point = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[at_++];
      int digit = h >= '0' && h <= '9'   ? h - '0'
                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                         : -1;
      if (digit < 0) return failure_ = "bad \\U escape", false;
      point = point * 16 + static_cast<std::uint32_t>(digit);
    }
    // Zero and the surrogate range are refused; a surrogate has no valid UTF-8 encoding on its
    // own.
    if (point == 0 || (point >= 0xD800 && point <= 0xDFFF)) return failure_ = "bad \\U escape", false;
    appendUtf8(out, point);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::string failure_;
};

}  // namespace

std::optional<StringsTable> parseStrings(std::string_view text, StringsParseError* error) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!is_valid_utf8(text)) {
    if (error != nullptr) *error = {0, "not UTF-8"};
    return std::nullopt;
  }
  return Reader(text).table(error);
}

std::multiset<std::string> placeholders(std::string_view text) {
  std::multiset<std::string> found;
  // Each search starts just past the last "{{", and the first "}}" after it closes the
  // placeholder: "{{a}} {{b" gives only "{{a}}", and "{{{x}}" gives the single entry "{{{x}}". The
  // multiset counts repeats.
  for (std::size_t open = text.find("{{"); open != std::string_view::npos; open = text.find("{{", open + 2)) {
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    found.emplace(text.substr(open, close + 2 - open));
  }
  return found;
}

}  // namespace vorlune::localization
