/*
 * Reads replies from the product and measurement services and turns their outcomes into localized
 * League texts. parseReplyObject is the shared gate: a body must fit within kMaxParsedBody and
 * parse as a JSON object. leagueFailureCode takes a short failure code from such a body.
 * leagueMetrics copies a measurement's required fields into a new metrics object. The two
 * failure-text functions map a ServiceOutcome to a message, first by failure code, then by whether
 * the service answered and by its status.
 */
#include "desktop/league/league_answers.h"

#include <array>

#include "common/text.h"
#include "localization/localization.h"

namespace vorlune::desktop::league {
namespace {

using json::Json;

// A string longer than this under detail, error or code is not taken as a failure code.
constexpr std::size_t kMaxFailureCode = 96;
// withStatus fills this placeholder with the status number, so the texts that show a status must
// use exactly this token.
constexpr std::string_view kStatusPlaceholder = "{{statusCode_0}}";

struct Text {
  std::string_view key;
  std::string_view fallback;
};

constexpr Text kMeasurementLimit{
    "league.measurementLimit",
    "This library exceeds the current safe measurement limit. Nothing was submitted and your pass is still valid."};
constexpr Text kSnapshotUnavailable{"league.snapshotUnavailable",
                                    "Vorlune AI could not obtain a stable local snapshot after three attempts. Nothing "
                                    "was submitted and your pass is still valid. Try again."};
constexpr Text kMeasurementNoAnswer{"league.measurementNoAnswer",
                                    "The local measurement service did not answer after three attempts. Nothing was "
                                    "submitted and your pass is still valid. Try again."};
constexpr Text kMeasurementStatus{"league.measurementStatus",
                                  "Your local model library could not be measured (local status {{statusCode_0}}). "
                                  "Nothing was submitted and your pass is still valid."};
constexpr Text kInvalidLocalResult{"league.invalidLocalResult",
                                   "Vorlune AI measured the library but received an invalid local result. Nothing was "
                                   "submitted and your pass is still valid."};
constexpr Text kUptimeStartFailed{
    "league.uptimeStartFailed",
    "Your League entry was accepted, but this app could not start its uptime record after three attempts."};
constexpr Text kPassNoLongerValid{
    "league.passNoLongerValid",
    "This one-time League pass is no longer valid. Return to the League and request a fresh pass."};
constexpr Text kUnavailable{
    "league.unavailable",
    "The League is temporarily unavailable. Your local measurement was not published; try again shortly."};
constexpr Text kUnavailableStatus{
    "league.unavailableStatus",
    "The League is temporarily unavailable. Your local measurement was not published; try again shortly."};
constexpr Text kIdentityNotProven{
    "league.identityNotProven", "This installation could not prove its identity to the League. Nothing was published."};
constexpr Text kEntryFormatRejected{"league.entryFormatRejected",
                                    "The League rejected the measured entry format. Nothing was published."};
constexpr Text kEntryNotPublished{
    "league.entryNotPublished",
    "The League received the entry but could not publish it. Your pass was not recorded; try again."};
constexpr Text kEntryNotVerified{
    "league.entryNotVerified",
    "Your League entry could not be verified (service status {{statusCode_0}}). Nothing was published."};
constexpr Text kUptimeNotVerified{"league.uptimeNotVerified", "League uptime could not be verified."};

std::string textOf(const Text& text) { return localization::text(text.key, text.fallback); }

std::string withStatus(const Text& text, long status) {
  return localization::text(text.key, text.fallback, {{std::string(kStatusPlaceholder), std::to_string(status)}});
}

// The product service's failure codes and their texts, in the order they are tested.
struct CodeText {
  std::string_view code;
  const Text& text;
};
// The first matching row wins; both identity codes give the same text.
constexpr std::array<CodeText, 6> kSubmissionCodes{{
    {"league_challenge_rejected", kPassNoLongerValid},
    {"league_unavailable", kUnavailable},
    {"invalid_device_key", kIdentityNotProven},
    {"invalid_installation_proof", kIdentityNotProven},
    {"invalid_league_submission", kEntryFormatRejected},
    {"league_submission_rejected", kEntryNotPublished},
}};

bool isNumber(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number();
}

bool isFormatBytes(const Json& value) {
  static constexpr std::array<const char*, 5> kFormats = {"gguf", "safetensors", "mlx", "adapters", "other"};
  // The size check together with the five lookups demands exactly these five keys, each holding a
  // number; an extra or a missing key fails.
  if (!value.is_object() || value.size() != kFormats.size()) return false;
  for (const char* format : kFormats) {
    if (!isNumber(value, format)) return false;
  }
  return true;
}

}  // namespace

std::optional<Json> parseReplyObject(std::string_view body) {
  if (body.size() > kMaxParsedBody) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which is not an object, so the
  // result is none.
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> leagueFailureCode(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  const auto object = parseReplyObject(*body);
  if (!object) return std::nullopt;
  // Keys are tried in this order, and a value that is not a string or is too long is skipped for
  // the next key; for example, a 200-character detail with error "league_unavailable" yields
  // league_unavailable.
  for (const char* key : {"detail", "error", "code"}) {
    const auto found = object->find(key);
    if (found != object->end() && found->is_string() &&
        found->get_ref<const std::string&>().size() <= kMaxFailureCode) {
      return found->get<std::string>();
    }
  }
  return std::nullopt;
}

// Builds a fresh object from only the listed fields plus app_version, so the measurement's other
// fields are dropped; any missing or wrongly typed field yields none rather than a partial object.
std::optional<Json> leagueMetrics(const Json& measurement, std::string_view appVersion) {
  static constexpr std::array<const char*, 5> kCounts = {"unique_model_bytes", "reclaimable_logical_bytes",
                                                         "reclaimed_bytes", "family_count", "artifact_count"};
  if (!measurement.is_object()) return std::nullopt;
  Json metrics = Json::object();
  for (const char* key : kCounts) {
    if (!isNumber(measurement, key)) return std::nullopt;
    metrics[key] = measurement[key];
  }
  const auto formats = measurement.find("format_bytes");
  if (formats == measurement.end() || !isFormatBytes(*formats)) return std::nullopt;
  const auto root = measurement.find("inventory_root");
  // inventory_root must be a string that is_lower_hex accepts for 64 characters.
  if (root == measurement.end() || !root->is_string() || !is_lower_hex(root->get_ref<const std::string&>(), 64)) {
    return std::nullopt;
  }
  metrics["format_bytes"] = *formats;
  metrics["inventory_root"] = *root;
  metrics["app_version"] = std::string(appVersion);
  return metrics;
}

std::string measurementFailureText(const ServiceOutcome& outcome) {
  // Failure codes are tested before answered, so a known code decides the text even without an
  // answer.
  if (outcome.failureCode == "league_measurement_limit") return textOf(kMeasurementLimit);
  if (outcome.failureCode == "league_measurement_temporarily_unavailable") return textOf(kSnapshotUnavailable);
  if (!outcome.answered) return textOf(kMeasurementNoAnswer);
  // An answered 503 reads as a snapshot that is temporarily unavailable; any other status is
  // shown, so 500 gives "local status 500".
  if (outcome.status == 503) return textOf(kSnapshotUnavailable);
  return withStatus(kMeasurementStatus, outcome.status);
}

std::string submissionFailureText(const ServiceOutcome& outcome) {
  for (const CodeText& row : kSubmissionCodes) {
    if (outcome.failureCode == row.code) return textOf(row.text);
  }
  if (outcome.status == 503) return textOf(kUnavailableStatus);
  // An unanswered submission shows status 0 in the text, whatever value status holds.
  return withStatus(kEntryNotVerified, outcome.answered ? outcome.status : 0);
}

std::string invalidLocalResultText() { return textOf(kInvalidLocalResult); }
std::string uptimeRecordFailedText() { return textOf(kUptimeStartFailed); }
std::string uptimeNotVerifiedText() { return textOf(kUptimeNotVerified); }

}  // namespace vorlune::desktop::league
