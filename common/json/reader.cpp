#include "common/json/reader.h"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"

namespace vorlune::json {

namespace {

ReadFailure failure(ReadError kind) { return ReadFailure{kind, std::string()}; }

// Remembers the keys of every object still open during a parse. A repeated key only counts
// within its own object; the parse goes on so that syntax errors win.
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
        if (!open_objects_.empty() && !open_objects_.back().insert(parsed.get_ref<const std::string&>()).second) {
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

// One open container of the bounds walk. `count` is the values and keys seen in it so far, the
// container itself included; the limit applies to every container's running count, so the
// first refusal falls where a depth-first walk would meet it.
struct Frame {
  const Json* container;
  Json::const_iterator next;
  std::size_t count = 1;
};

// Checks a value on entry; a scalar's count is 1.
Result<void, ReadFailure> check_entry(const Json& value, std::size_t depth, const ReadRules& rules) {
  if (depth > rules.max_depth) return failure(ReadError::too_deep);
  if (value.is_string() && !rules.nul_allowed && contains_nul(value.get_ref<const std::string&>())) {
    return failure(ReadError::nul_in_string);
  }
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return failure(ReadError::non_finite_number);
  return {};
}

}  // namespace

Result<std::size_t, ReadFailure> check_bounds(const Json& value, const ReadRules& rules) {
  VORLUNE_TRY(check_entry(value, 0, rules));
  if (!value.is_structured()) return std::size_t{1};
  std::vector<Frame> stack{Frame{&value, value.cbegin()}};
  while (true) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      const std::size_t finished = top.count;
      stack.pop_back();
      if (stack.empty()) return finished;
      Frame& parent = stack.back();
      parent.count += finished + (parent.container->is_object() ? 1 : 0);
      if (parent.count > rules.max_values) return failure(ReadError::too_many_values);
      continue;
    }
    const bool in_object = top.container->is_object();
    if (in_object && !rules.nul_allowed && contains_nul(top.next.key())) return failure(ReadError::nul_in_key);
    const Json& child = *top.next;
    ++top.next;
    VORLUNE_TRY(check_entry(child, stack.size(), rules));
    if (child.is_structured()) {
      stack.push_back(Frame{&child, child.cbegin()});  // invalidates `top`
      continue;
    }
    top.count += 1 + (in_object ? 1 : 0);
    if (top.count > rules.max_values) return failure(ReadError::too_many_values);
  }
}

Result<Json, ReadFailure> read_strict(std::string_view bytes, const ReadRules& rules) {
  DuplicateKeyWatch watch;
  Json value;
  try {
    value = Json::parse(
        bytes.begin(), bytes.end(),
        [&watch](int /*depth*/, Json::parse_event_t event, Json& parsed) { return watch.on_event(event, parsed); },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& error) {
    return ReadFailure{ReadError::not_json, error.what()};
  }
  // The library takes a NUL byte outside a string for the end of its input, so a parse can
  // succeed with bytes left unread; no JSON text holds a raw NUL byte anywhere.
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    return ReadFailure{ReadError::not_json, "unexpected NUL byte at byte " + std::to_string(nul + 1)};
  }
  if (watch.found_duplicate()) return failure(ReadError::duplicate_key);
  VORLUNE_TRY(check_bounds(value, rules));
  return value;
}

}  // namespace vorlune::json
