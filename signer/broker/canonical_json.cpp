#include "signer/broker/canonical_json.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlune::signer {

namespace {

constexpr std::uint64_t kIntegerLimit = std::uint64_t{1} << 53;

bool isCanonicalUnsignedNumber(const JSONValue& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() < kIntegerLimit;
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) < kIntegerLimit;
  }
  return false;
}

// Keys compared one unsigned byte at a time; a proper prefix sorts first.
bool keyBytesLess(const std::string& a, const std::string& b) {
  const std::size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

// Output buffer that refuses any piece for which the room left is too small.
class BoundedWriter {
 public:
  explicit BoundedWriter(std::int64_t maximumBytes) : maximum_(maximumBytes) {}

  bool put(std::string_view piece) {
    const std::int64_t room = maximum_ - static_cast<std::int64_t>(out_.size());
    if (room < static_cast<std::int64_t>(piece.size())) return false;
    out_.append(piece);
    return true;
  }

  bool putText(const std::string& text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (!put("\"")) return false;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      bool ok;
      switch (byte) {
        case 0x08: ok = put("\\b"); break;
        case 0x09: ok = put("\\t"); break;
        case 0x0A: ok = put("\\n"); break;
        case 0x0C: ok = put("\\f"); break;
        case 0x0D: ok = put("\\r"); break;
        case 0x22: ok = put("\\\""); break;
        case 0x5C: ok = put("\\\\"); break;
        default:
          if (byte < 0x20) {
            const char escape[6] = {'\\', 'u', '0', '0', kDigits[byte >> 4], kDigits[byte & 0x0F]};
            ok = put(std::string_view(escape, sizeof escape));
          } else {
            ok = put(std::string_view(&c, 1));
          }
      }
      if (!ok) return false;
    }
    return put("\"");
  }

  ZeroizingBytes take() { return std::move(out_); }

 private:
  std::int64_t maximum_;
  ZeroizingBytes out_;
};

// One open array or object of the writer's explicit stack.
struct WriteFrame {
  const JSONValue* container;
  std::vector<const JSONValue::object_t::value_type*> members;  // objects: in canonical key order
  std::size_t next = 0;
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
  BoundedWriter writer(maximumBytes);
  std::vector<WriteFrame> stack;

  // Writes a scalar, or opens a container and pushes its frame. False: limit reached or a kind
  // that is not allowed.
  auto begin = [&](const JSONValue& v) -> bool {
    if (v.is_null()) return writer.put("null");
    if (v.is_boolean()) return writer.put(v.get<bool>() ? "true" : "false");
    if (v.is_string()) return writer.putText(v.get_ref<const std::string&>());
    if (v.is_number()) {
      if (!isCanonicalUnsignedNumber(v)) return false;
      const std::uint64_t n =
          v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
      return writer.put(std::to_string(n));
    }
    if (v.is_array()) {
      if (!writer.put("[")) return false;
      stack.push_back(WriteFrame{&v, {}, 0});
      return true;
    }
    if (v.is_object()) {
      if (!writer.put("{")) return false;
      WriteFrame frame{&v, {}, 0};
      const auto& object = v.get_ref<const JSONValue::object_t&>();
      frame.members.reserve(object.size());
      for (const auto& member : object) frame.members.push_back(&member);
      std::stable_sort(frame.members.begin(), frame.members.end(),
                       [](const auto* a, const auto* b) { return keyBytesLess(a->first, b->first); });
      stack.push_back(std::move(frame));
      return true;
    }
    return false;
  };

  if (!begin(value)) return std::nullopt;
  while (!stack.empty()) {
    WriteFrame& frame = stack.back();
    if (frame.container->is_array()) {
      const auto& array = frame.container->get_ref<const JSONValue::array_t&>();
      if (frame.next == array.size()) {
        stack.pop_back();
        if (!writer.put("]")) return std::nullopt;
        continue;
      }
      if (frame.next > 0 && !writer.put(",")) return std::nullopt;
      const JSONValue& element = array[frame.next++];
      if (!begin(element)) return std::nullopt;  // may invalidate `frame`
    } else {
      if (frame.next == frame.members.size()) {
        stack.pop_back();
        if (!writer.put("}")) return std::nullopt;
        continue;
      }
      if (frame.next > 0 && !writer.put(",")) return std::nullopt;
      const auto* member = frame.members[frame.next++];
      if (!writer.putText(member->first) || !writer.put(":")) return std::nullopt;
      if (!begin(member->second)) return std::nullopt;
    }
  }
  if (!writer.put("\n")) return std::nullopt;
  return writer.take();
}

std::optional<JSONValue> canonicalJSONObject(std::span<const std::uint8_t> bytes, std::int64_t maximumBytes) {
  if (bytes.empty()) return std::nullopt;
  if (static_cast<std::int64_t>(bytes.size()) > maximumBytes) return std::nullopt;
  if (bytes.back() != 0x0A) return std::nullopt;

  JSONValue value = JSONValue::parse(bytes.data(), bytes.data() + bytes.size(), nullptr,
                                     /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (value.is_discarded()) throw JSONReaderFailure();
  if (!validCanonicalJSONValue(value)) return std::nullopt;

  std::optional<ZeroizingBytes> written = canonicalJSONBytes(value, maximumBytes);
  if (!written) return std::nullopt;
  const bool same = written->size() == bytes.size() &&
                    std::memcmp(written->data(), bytes.data(), bytes.size()) == 0;
  written->clear();
  if (!same) return std::nullopt;
  return value;
}

}  // namespace vorlune::signer
