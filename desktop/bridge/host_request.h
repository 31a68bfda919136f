#pragma once
// A host request as the dispatcher acts on it: a message the page posted, parsed into one of the
// thirteen request types with its payload checked. A message that fails the checks every request
// must pass is no request at all (dropped unanswered); one whose payload fails its type's checks
// is answered with that type's rejection text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/json.h"

namespace vorlune::desktop::bridge {

enum class RequestType {
  setAppLocale,
  selectFolder,
  checkForUpdates,
  installUpdate,
  telemetryPreference,
  setTelemetryPreference,
  deleteTelemetryHistory,
  recordFeature,
  pendingLeagueJoin,
  submitLeague,
  leagueHeartbeat,
  restartApplication,
  downloadJob,
};
std::string_view wireWord(RequestType type);

struct NoPayload {};
struct SetAppLocale {
  std::string locale;  // any string; the language change checks it against the 18 codes
};
struct SetTelemetryEnabled {
  bool enabled = false;
};
struct RecordFeature {
  std::string feature;
  std::string outcome;
  std::int64_t durationSeconds = 0;
  std::optional<json::Json> diagnostic;  // an object when present
};
struct SubmitLeague {
  json::Json join;  // as sent; the League compares it with the pending pass
  std::vector<std::string> selectionTokens;  // at most 32, each 64 lower-case hexadecimal digits
};
struct DownloadJob {
  std::string jobId;  // 32 lower-case hexadecimal digits
};
using Payload = std::variant<NoPayload, SetAppLocale, SetTelemetryEnabled, RecordFeature, SubmitLeague, DownloadJob>;

struct HostRequest {
  std::string id;
  RequestType type;
  Payload payload;
};

// A failure text: localized by `key` with the English `fallback`, or a code sent as it is (no key).
struct AnswerText {
  std::string_view key;
  std::string_view fallback;
};

// A payload that failed its type's checks: answered false with `text`.
struct Rejection {
  std::string id;
  RequestType type;
  AnswerText text;
};

using ParsedMessage = std::variant<HostRequest, Rejection>;

// Parses the message body (JSON text as the web view hands it over). None: drop it unanswered
// (not an object, empty, no string type or id, an id that is no UUID, an unknown type).
std::optional<ParsedMessage> parseHostMessage(std::string_view body);

}  // namespace vorlune::desktop::bridge
