#pragma once
// The page's host requests in one table: for each request word, the host API method that sends it,
// the check of its payload, and the handler that answers it. The message parser, the dispatcher and
// the page's script all read this table, so a word is added or changed in one row.
//
// A message that fails the checks every request must pass is no request at all (dropped unanswered,
// as it may carry no identifier to answer); one whose payload fails its kind's check is answered
// with that kind's rejection text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/json.h"

namespace vorlune::desktop::bridge {

struct DispatcherSetup;
class Reply;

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
  json::Json join;                           // as sent; the League compares it with the pending pass
  std::vector<std::string> selectionTokens;  // at most 32, each 64 lower-case hexadecimal digits
};
struct DownloadJob {
  std::string jobId;  // 32 lower-case hexadecimal digits
};
using Payload = std::variant<NoPayload, SetAppLocale, SetTelemetryEnabled, RecordFeature, SubmitLeague, DownloadJob>;

// A failure text: localized by `key` with the English `fallback`, or a code sent as it is (no key).
struct AnswerText {
  std::string_view key;
  std::string_view fallback;
};

// Who answers a kind of request: the dispatcher itself, or the owner behind one of its ports.
enum class Owner { dispatcher, telemetry, updates, league, application, native };

struct RequestKind {
  std::string_view word;    // the request's `type` on the wire
  std::string_view method;  // the host API method that sends it, with its JavaScript parameters
  std::string_view sent;    // the payload the method sends, a JavaScript expression of its parameters; empty: none
  std::optional<Payload> (*parse)(const json::Json& message);
  AnswerText rejection;  // the answer when `parse` refuses the payload
  Owner owner;           // the dispatcher answers at once, with a failure, when this owner is absent
  // Acts on a parsed request; it or the owner it hands the request to answers through `reply` once.
  void (*handle)(const DispatcherSetup& setup, const Reply& reply, const Payload& payload);
};

// The thirteen request kinds, in the order of the host API's methods.
std::span<const RequestKind> requestKinds();

struct HostRequest {
  std::string id;
  const RequestKind* kind;
  Payload payload;
};

// A payload that failed its kind's check: answered false with `text`.
struct Rejection {
  std::string id;
  AnswerText text;
};

using ParsedMessage = std::variant<HostRequest, Rejection>;

// Parses the message body (JSON text as the web view hands it over). None: drop it unanswered
// (not an object, empty, no string type or id, an id that is no UUID, an unknown type).
std::optional<ParsedMessage> parseHostMessage(std::string_view body);

}  // namespace vorlune::desktop::bridge
