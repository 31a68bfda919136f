#pragma once
// The page's host requests: their payloads, the checks that make them, and the one table of
// request kinds. For each request word the table gives the host API method that sends it, the check
// of its payload, its rejection text and the handler that answers it; the message parser, the
// dispatcher and the page's script all read it, so a word is added or changed in one row. The checks
// and the parser are here; the table with its handlers is in request_table.cpp, above the dispatcher.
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

// The payload checks of the table's rows: the payload a message carries, none when it fails.
std::optional<Payload> noPayload(const json::Json& message);
std::optional<Payload> localePayload(const json::Json& message);   // `locale` a string
std::optional<Payload> switchPayload(const json::Json& message);   // `enabled` a boolean
std::optional<Payload> featurePayload(const json::Json& message);  // feature, outcome, integral duration, diagnostic
std::optional<Payload> leaguePayload(const json::Json& message);   // join, at most 32 selection tokens
std::optional<Payload> jobPayload(const json::Json& message);      // 32 lower-case hexadecimal digits

// A failure text: localized by `key` with the English `fallback`, or a code sent as it is (no key).
// Empty (no fallback) where a request kind has no rejection text.
struct AnswerText {
  std::string_view key;
  std::string_view fallback;
};

// Acts on a parsed request; it, or the port it hands the request to, answers through `reply` once.
// The table builds each handler from the port it calls, so a row cannot name one owner and call another.
using RequestHandler = void (*)(const DispatcherSetup& setup, const Reply& reply, const Payload& payload);

struct RequestKind {
  std::string_view word;    // the request's `type` on the wire
  std::string_view method;  // the host API method that sends it, with its JavaScript parameters
  std::string_view sent;    // the payload the method sends, a JavaScript expression of its parameters; empty: none
  std::optional<Payload> (*parse)(const json::Json& message);
  // The answer when `parse` refuses the payload, and when the answer to the request cannot be written
  // as JSON; empty for the kinds whose payload is not checked.
  AnswerText rejection;
  RequestHandler handle;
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
