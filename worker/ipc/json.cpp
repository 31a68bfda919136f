#include "worker/ipc/json.h"

#include <cmath>
#include <set>
#include <vector>

namespace vorlune::inference::ipc {

namespace {

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Remembers the keys of every object still open during a parse. A repeated key only
// counts within its own object; the parse goes on so that syntax errors win.
class DuplicateKeyWatch {
public:
    bool on_event(Json::parse_event_t event, const Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_objects_.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open_objects_.empty()) open_objects_.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects_.empty() &&
                    !open_objects_.back().insert(parsed.get_ref<const std::string&>()).second) {
                    duplicate_ = true;
                }
                break;
            default:
                break;
        }
        return true;
    }
    bool found_duplicate() const { return duplicate_; }

private:
    std::vector<std::set<std::string>> open_objects_;
    bool duplicate_ = false;
};

void count_or_refuse(std::size_t count) {
    if (count > kMaxJsonValues) throw ProtocolError("control JSON contains too many values");
}

}  // namespace

Json parse_strict_json(std::string_view bytes) {
    DuplicateKeyWatch watch;
    Json value;
    try {
        value = Json::parse(
            bytes.begin(), bytes.end(),
            [&watch](int /*depth*/, Json::parse_event_t event, Json& parsed) {
                return watch.on_event(event, parsed);
            },
            /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Json::exception& error) {
        throw ProtocolError(std::string("control payload is not valid JSON: ") + error.what());
    }
    if (watch.found_duplicate()) throw ProtocolError("control JSON contains a duplicate object key");
    validate_value(value, 0);
    return value;
}

std::size_t validate_value(const Json& value, std::size_t depth) {
    if (depth > kMaxJsonDepth) throw ProtocolError("control JSON exceeds maximum nesting depth");
    switch (value.type()) {
        case Json::value_t::object: {
            std::size_t count = 1;
            for (const auto& [key, member] : value.items()) {
                if (contains_nul(key)) throw ProtocolError("control JSON key contains NUL");
                count += validate_value(member, depth + 1) + 1;
                count_or_refuse(count);
            }
            return count;
        }
        case Json::value_t::array: {
            std::size_t count = 1;
            for (const auto& element : value) {
                count += validate_value(element, depth + 1);
                count_or_refuse(count);
            }
            return count;
        }
        case Json::value_t::string:
            if (contains_nul(value.get_ref<const std::string&>())) {
                throw ProtocolError("control JSON contains NUL");
            }
            return 1;
        case Json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) {
                throw ProtocolError("control JSON contains a non-finite number");
            }
            return 1;
        default:
            return 1;
    }
}

void validate_bounded_json(const Json& value) { validate_value(value, 0); }

std::string canonical_control_json(const Json& value) {
    validate_bounded_json(value);
    if (!value.is_object()) throw ProtocolError("control payload must be an object");
    // Compact form, UTF-8 written as is, lower-case \u00xx for other control bytes;
    // invalid UTF-8 throws from the library.
    std::string text = value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    text.push_back('\n');
    if (text.size() > kMaxControlBytes) throw ProtocolError("control payload exceeds maximum length");
    return text;
}

std::optional<Json> parse_canonical(std::string_view bytes, std::size_t max_bytes) {
    if (bytes.size() > max_bytes) return std::nullopt;
    Json value = parse_strict_json(bytes);
    if (!value.is_object()) return std::nullopt;
    std::string canonical;
    try {
        canonical = canonical_control_json(value);
    } catch (const ProtocolError&) {
        return std::nullopt;
    }
    if (canonical != bytes) return std::nullopt;
    return value;
}

}  // namespace vorlune::inference::ipc
