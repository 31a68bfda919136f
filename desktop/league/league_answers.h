#pragma once
// What the League client reads from the services' replies and what it tells the page: the metrics
// it accepts from the desktop service's measurement, the failure codes in error bodies, and the
// user texts of every failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace vorlune::desktop::league {

// Reply bodies above this size are never parsed.
inline constexpr std::size_t kMaxParsedBody = 65'536;

// The body as a JSON object; none when it is over the limit, not JSON, or not an object.
std::optional<json::Json> parseReplyObject(std::string_view body);

// The first of "detail", "error" and "code" whose value is a string of at most 96 characters;
// none for no body, a body that is no JSON object, or no such value.
std::optional<std::string> leagueFailureCode(const std::optional<std::string>& body);

// The measurement as the submission carries it: the five numbers, "format_bytes" with exactly its
// five numbers, "inventory_root", and `appVersion` as "app_version"; none when any of them is
// missing or malformed. Other keys are dropped.
std::optional<json::Json> leagueMetrics(const json::Json& measurement, std::string_view appVersion);

// How a request ended, as the failure texts tell it apart.
struct ServiceOutcome {
  bool answered = false;                   // an HTTP response arrived
  long status = 0;                         // its status; 0 without a response
  std::optional<std::string> failureCode;  // from its body
};

// The user texts, in the interface language.
std::string measurementFailureText(const ServiceOutcome& outcome);
std::string submissionFailureText(const ServiceOutcome& outcome);
std::string invalidLocalResultText();
std::string uptimeRecordFailedText();
std::string uptimeNotVerifiedText();

}  // namespace vorlune::desktop::league
