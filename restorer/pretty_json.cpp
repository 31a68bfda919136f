/*
 * Renders the program's reports as indented JSON text. pretty_json_object writes each member on
 * its own line in the given order and hands each value to render, which picks the variant
 * alternative; a list of strings gets one element per line, indented one level past its key.
 * json_double and json_string_literal supply the number and string forms both use.
 */
#include "restorer/pretty_json.h"

#include <charconv>
#include <cmath>

#include "common/json/string_literal.h"

namespace vorlune::restorer {
namespace {

std::string render(const JsonScalarOrList& value, const std::string& indent) {
  if (auto* text = std::get_if<std::string>(&value)) return json_string_literal(*text);
  if (auto* number = std::get_if<std::uint64_t>(&value)) return std::to_string(*number);
  if (auto* real = std::get_if<double>(&value)) return json_double(*real);
  if (auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  const auto& list = std::get<std::vector<std::string>>(value);
  // An empty list stays on its key's line as "[]".
  if (list.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += indent + "  " + json_string_literal(list[i]);
    out += i + 1 < list.size() ? ",\n" : "\n";
  }
  return out + indent + "]";
}

}  // namespace

std::string json_string_literal(const std::string& text) {
  return json::lossy_string_literal(text, json::InvalidUtf8::replace);
}

std::string json_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Zero keeps its sign as "-0.0" or "0.0" and never reaches the scientific path.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string scientific(buffer, end);
  std::string sign;
  if (scientific[0] == '-') {
    sign = "-";
    scientific.erase(0, 1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits = scientific.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point after the first digit
  const int exponent = std::stoi(scientific.substr(e + 1));
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  std::string text;
  // Examples: 0.25 is "2.5e-01", digits "25", exponent -1, point 0, so the third case gives
  // "0.25"; 3 is "3e+00", point 1, so this case gives "3.0"; 123.45 gives "123.45" by the second
  // case; 1e-7 has point -6 and falls through to "1e-7".
  if (exponent >= length - 1 && point <= 16) {
    text = digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    text = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // At most four zeros follow the point: 0.00001 (point -4) prints plainly, while 0.000001
    // becomes "1e-6".
    text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    text = digits.substr(0, 1);
    if (length > 1) text += "." + digits.substr(1);
    text += "e" + std::to_string(exponent);
  }
  return sign + text;
}

std::string pretty_json_object(const JsonMembers& members) {
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  " + json_string_literal(members[i].first) + ": " + render(members[i].second, "  ");
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + "}";
}

}  // namespace vorlune::restorer
