/*
 * Turns the page's message text into a request or a rejection using the table from requestKinds.
 * parseHostMessage requires a JSON object with a string type and a UUID id, finds the row whose
 * word equals the type and runs that row's payload check; a failed check still yields a Rejection
 * carrying the id, so the page can be answered. The checks read members through helpers that
 * return null when a member is missing or of the wrong kind.
 */
#include "desktop/bridge/host_request.h"

#include <cmath>
#include <limits>

#include "common/text.h"

namespace vorlune::desktop::bridge {
namespace {

using json::Json;

// Checked in leaguePayload before any token is examined.
constexpr std::size_t kMaxSelectionTokens = 32;

const Json* member(const Json& message, const char* key) {
  auto found = message.find(key);
  return found == message.end() ? nullptr : &*found;
}

// The pointer points into `message` and is valid only as long as it.
const std::string* stringMember(const Json& message, const char* key) {
  const Json* value = member(message, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A whole number, whether JSON wrote it as 3 or 3.0.
std::optional<std::int64_t> integral(const Json& value) {
  if (value.is_number_integer()) {
    // An unsigned value above 2^63-1 would not fit in int64, so it is refused.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  // 9.2e18 stays below 2^63 (about 9.223e18), so the cast is defined; 3.0 gives 3, while 3.5, NaN
  // and infinity give none.
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

const RequestKind* kindOf(std::string_view word) {
  // Linear search; the first row with the word wins.
  for (const RequestKind& kind : requestKinds()) {
    if (kind.word == word) return &kind;
  }
  return nullptr;
}

}  // namespace

std::optional<Payload> noPayload(const Json&) { return NoPayload{}; }

std::optional<Payload> localePayload(const Json& message) {
  const std::string* locale = stringMember(message, "locale");
  if (!locale) return std::nullopt;
  return SetAppLocale{*locale};
}

std::optional<Payload> switchPayload(const Json& message) {
  const Json* enabled = member(message, "enabled");
  if (!enabled || !enabled->is_boolean()) return std::nullopt;
  return SetTelemetryEnabled{enabled->get<bool>()};
}

std::optional<Payload> featurePayload(const Json& message) {
  const std::string* feature = stringMember(message, "feature");
  const std::string* outcome = stringMember(message, "outcome");
  const Json* duration = member(message, "durationSeconds");
  if (!feature || !outcome || !duration) return std::nullopt;
  const auto seconds = integral(*duration);
  if (!seconds) return std::nullopt;
  RecordFeature request{*feature, *outcome, *seconds, std::nullopt};
  // An absent diagnostic leaves it empty; a present one that is not an object refuses the whole
  // payload.
  if (const Json* diagnostic = member(message, "diagnostic")) {
    if (!diagnostic->is_object()) return std::nullopt;
    request.diagnostic = *diagnostic;
  }
  return request;
}

// The shape of the League submission; whether `join` is the pending pass is the League's to judge.
std::optional<Payload> leaguePayload(const Json& message) {
  const Json* join = member(message, "join");
  const Json* tokens = member(message, "selectionTokens");
  // The size is checked first, so an oversized array is refused without scanning; join is kept as
  // sent.
  if (!join || !tokens || !tokens->is_array() || tokens->size() > kMaxSelectionTokens) return std::nullopt;
  SubmitLeague request{*join, {}};
  for (const Json& token : *tokens) {
    // One bad token refuses the whole submission.
    if (!token.is_string() || !is_lower_hex(token.get_ref<const std::string&>(), 64)) return std::nullopt;
    request.selectionTokens.push_back(token.get<std::string>());
  }
  return request;
}

std::optional<Payload> jobPayload(const Json& message) {
  const std::string* jobId = stringMember(message, "jobId");
  if (!jobId || !is_lower_hex(*jobId, 32)) return std::nullopt;
  return DownloadJob{*jobId};
}

std::optional<ParsedMessage> parseHostMessage(std::string_view body) {
  const Json message = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  // An object with no members is dropped like non-JSON text.
  if (!message.is_object() || message.empty()) return std::nullopt;
  const std::string* type = stringMember(message, "type");
  const std::string* id = stringMember(message, "id");
  if (!type || !id || !is_uuid(*id)) return std::nullopt;
  const RequestKind* kind = kindOf(*type);
  if (!kind) return std::nullopt;
  if (auto payload = kind->parse(message)) return HostRequest{*id, kind, std::move(*payload)};
  // The id is known here, so a bad payload is answered with the kind's rejection text rather than
  // dropped.
  return Rejection{*id, kind->rejection};
}

}  // namespace vorlune::desktop::bridge
