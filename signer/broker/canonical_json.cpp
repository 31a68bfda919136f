/*
 * Checks and writes canonical JSON for the broker. validCanonicalJSONValue walks a parsed value
 * with an explicit stack and accepts only null, text, booleans, non-negative integers below 2^53
 * and containers of them. canonicalJSONBytes writes a value through the canonical writer into a
 * size-capped ZeroizingSink. canonicalJSONObject parses input, checks it, rewrites it and accepts
 * it only when the rewrite is byte-for-byte identical.
 */
#include "signer/broker/canonical_json.h"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/writer.h"

namespace vorlune::signer {

namespace {

// 2^53 is 9007199254740992: 9007199254740991 is accepted, 9007199254740992 and anything above it
// is not.
constexpr std::uint64_t kIntegerLimit = std::uint64_t{1} << 53;

bool isCanonicalUnsignedNumber(const JSONValue& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() < kIntegerLimit;
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) < kIntegerLimit;
  }
  // Negative integers and any number held as floating point, such as 1.5, end here.
  return false;
}

// The zeroizing buffer as the writer's sink: refuses any piece for which the room left is too
// small, so no more than the maximum is ever built.
class ZeroizingSink final : public json::Sink {
 public:
  explicit ZeroizingSink(std::int64_t maximumBytes) : maximum_(maximumBytes) {}

  bool append(std::string_view piece) override {
    const std::int64_t room = maximum_ - static_cast<std::int64_t>(out_.size());
    // With a maximum of 10 and 8 bytes built, room is 2, so a 3-byte piece is refused and none of
    // it is appended.
    if (room < static_cast<std::int64_t>(piece.size())) return false;
    out_.append(piece);
    return true;
  }

  ZeroizingBytes take() { return std::move(out_); }

 private:
  std::int64_t maximum_;
  ZeroizingBytes out_;
};

}  // namespace

bool validCanonicalJSONValue(const JSONValue& value) {
  std::vector<const JSONValue*> pending{&value};
  while (!pending.empty()) {
    const JSONValue* v = pending.back();
    pending.pop_back();
    if (v->is_null() || v->is_string() || v->is_boolean()) continue;
    if (v->is_number()) {
      if (!isCanonicalUnsignedNumber(*v)) return false;
      continue;
    }
    if (v->is_array() || v->is_object()) {
      for (const auto& element : *v) pending.push_back(&element);
      continue;
    }
    return false;  // binary or discarded: never produced for a valid document
  }
  return true;
}

std::optional<ZeroizingBytes> canonicalJSONBytes(const JSONValue& value, std::int64_t maximumBytes) {
  ZeroizingSink sink(maximumBytes);
  // The line feed goes through the sink too, so it counts against maximumBytes.
  if (!json::write_canonical(value, sink, json::Numbers::counted) || !sink.append("\n")) return std::nullopt;
  return sink.take();
}

std::optional<JSONValue> canonicalJSONObject(std::span<const std::uint8_t> bytes, std::int64_t maximumBytes) {
  if (bytes.empty()) return std::nullopt;
  if (static_cast<std::int64_t>(bytes.size()) > maximumBytes) return std::nullopt;
  if (bytes.back() != 0x0A) return std::nullopt;

  JSONValue value = JSONValue::parse(bytes.data(), bytes.data() + bytes.size(), nullptr,
                                     /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // Bytes the reader cannot parse throw rather than return nothing, unlike every other rejection
  // here.
  if (value.is_discarded()) throw JSONReaderFailure();
  if (!validCanonicalJSONValue(value)) return std::nullopt;

  std::optional<ZeroizingBytes> written = canonicalJSONBytes(value, maximumBytes);
  if (!written) return std::nullopt;
  const bool same = written->size() == bytes.size() && std::memcmp(written->data(), bytes.data(), bytes.size()) == 0;
  // The rewritten copy is cleared before returning on either outcome.
  written->clear();
  if (!same) return std::nullopt;
  return value;
}

}  // namespace vorlune::signer
