#include "common/json/string_literal.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/utf8.h"

namespace vorlune::json {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

constexpr std::pair<unsigned char, std::string_view> kShortEscapes[] = {
    {'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"}, {'\r', "\\r"}, {'"', "\\\""}, {'\\', "\\\\"},
};

using WideEscape = std::array<char, 6>;

// The escape of an ASCII byte, or nothing when the byte stands as it is; \u00xx forms are built in `wide`.
std::string_view ascii_escape(unsigned char byte, WideEscape& wide) {
  if (byte >= 0x20 && byte != '"' && byte != '\\') return {};
  for (const auto& [plain, escape] : kShortEscapes) {
    if (byte == plain) return escape;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  wide = {'\\', 'u', '0', '0', kDigits[byte >> 4], kDigits[byte & 0x0F]};
  return {wide.data(), wide.size()};
}

// What the literal holds for the text at `at`: `length` bytes as they are when `stand_in` is empty,
// else one byte written as `stand_in`.
struct Step {
  std::size_t length = 1;
  std::string_view stand_in;
  bool refused = false;  // a byte that is not UTF-8, in a strict literal
};

// `lossy` is empty for a strict literal.
Step step_at(std::string_view text, std::size_t at, std::optional<InvalidUtf8> lossy, WideEscape& wide) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return {1, ascii_escape(byte, wide)};
  if (const std::size_t length = utf8_sequence_length(text, at); length != 0) return {length, {}};
  if (lossy == InvalidUtf8::replace) return {1, kReplacementCharacter};
  return {1, {}, !lossy};
}

Result<void, LiteralError> write_literal(std::string_view text, std::optional<InvalidUtf8> lossy, Sink& sink) {
  if (!sink.append("\"")) return LiteralError::sink_refused;
  WideEscape wide{};
  std::size_t run = 0;  // where the bytes not yet given to the sink begin
  std::size_t at = 0;
  while (at < text.size()) {
    const Step step = step_at(text, at, lossy, wide);
    if (step.refused) return LiteralError::not_utf8;
    at += step.length;
    if (step.stand_in.empty()) continue;
    const std::size_t replaced = at - step.length;
    if (replaced > run && !sink.append(text.substr(run, replaced - run))) return LiteralError::sink_refused;
    if (!sink.append(step.stand_in)) return LiteralError::sink_refused;
    run = at;
  }
  if (at > run && !sink.append(text.substr(run, at - run))) return LiteralError::sink_refused;
  if (!sink.append("\"")) return LiteralError::sink_refused;
  return {};
}

}  // namespace

Result<void, LiteralError> write_string_literal(std::string_view text, Sink& sink) {
  return write_literal(text, std::nullopt, sink);
}

Result<void, SinkRefused> write_lossy_string_literal(std::string_view text, InvalidUtf8 invalid, Sink& sink) {
  if (!write_literal(text, invalid, sink)) return SinkRefused{};  // a lossy literal has no other failure
  return {};
}

std::string lossy_string_literal(std::string_view text, InvalidUtf8 invalid) {
  std::string out;
  StringSink sink(out, SIZE_MAX);
  (void)write_lossy_string_literal(text, invalid, sink);  // a sink without a bound takes every piece
  return out;
}

}  // namespace vorlune::json
