// What the League client reads from replies (failure codes, metrics) and the texts it answers with.
#include <gtest/gtest.h>

#include "desktop/league/league_answers.h"
#include "desktop/league/league_join.h"

namespace vorlune::desktop::league {
namespace {

using json::Json;

// leagueFailureCode looks at the keys detail, then error, then code. The first one whose value is
// a string of at most 96 characters wins. A body that is not a JSON object, is absent, or is
// longer than 65,536 bytes gives no code.
TEST(LeagueFailureCode, FirstShortStringOfDetailErrorCode) {
  struct Row {
    const char* name;
    std::optional<std::string> body;
    std::optional<std::string> code;
  };
  // At 97 characters this detail is one past the accepted 96, so the lookup falls through to code.
  const std::string detail97(97, 'd');
  // In "detail before error before code" the text lists code first, yet "d" wins. So preference
  // follows the key name, not the position in the body. In "a detail object" a non-string detail
  // is skipped, just like an over-long one.
  const Row rows[] = {
      {"control: detail", R"({"detail":"league_unavailable"})", "league_unavailable"},
      {"detail before error before code", R"({"code":"c","error":"e","detail":"d"})", "d"},
      {"97-character detail skipped for code", Json{{"detail", detail97}, {"code", "league_unavailable"}}.dump(),
       "league_unavailable"},
      {"96 characters kept", Json{{"detail", std::string(96, 'x')}}.dump(), std::string(96, 'x')},
      {"a detail object skipped for error", R"({"detail":{"code":"x"},"error":"invalid_device_key"})",
       "invalid_device_key"},
      {"no string at all", R"({"detail":5,"error":null})", std::nullopt},
      {"an array body", R"(["league_unavailable"])", std::nullopt},
      {"not JSON", "league_unavailable", std::nullopt},
      {"no body", std::nullopt, std::nullopt},
      {"over 65,536 bytes", R"({"detail":"league_unavailable","pad":")" + std::string(65'536, ' ') + "\"}",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Absent bodies and rejected bodies both give nullopt, and nullopt compares equal to nullopt.
    EXPECT_EQ(leagueFailureCode(row.body), row.code);
  }
}

// leagueMetrics accepts an object only when all seven measured keys are present with the right
// types. It drops any other top-level key and adds app_version from its second argument.
TEST(LeagueMetrics, KeepsTheSevenMeasuredKeysAndAddsTheVersion) {
  // format_bytes must hold exactly these five keys with numeric values. A missing key, an extra
  // key or a string value each reject the measurement.
  const Json formats = {{"gguf", 1}, {"safetensors", 2}, {"mlx", 3}, {"adapters", 4}, {"other", 5.5}};
  // The control holds -1, 2.5 and 1e30 and is still accepted, so counts are checked for being
  // numbers, not for range or whole values. "extra" is the one key expected to be dropped rather
  // than rejected.
  const Json control = {{"unique_model_bytes", 10},
                        {"reclaimable_logical_bytes", -1},
                        {"reclaimed_bytes", 2.5},
                        {"family_count", 1},
                        {"artifact_count", 1e30},
                        {"format_bytes", formats},
                        {"inventory_root", std::string(64, 'f')},
                        {"extra", "dropped"}};
  // with and without copy the control and change a single key, so each failing row differs from an
  // accepted measurement in exactly one way.
  auto with = [&](const char* key, Json value) {
    Json changed = control;
    changed[key] = std::move(value);
    return changed;
  };
  auto without = [&](const char* key) {
    Json changed = control;
    changed.erase(key);
    return changed;
  };
  Json formatsWithoutMlx = formats;
  formatsWithoutMlx.erase("mlx");
  Json formatsWithExtra = formats;
  formatsWithExtra["onnx"] = 0;
  struct Row {
    const char* name;
    Json measurement;
    bool accepted;
  };
  // inventory_root must be exactly 64 lower-case characters: 64 'F' fails on case and 63 'f' fails
  // on length. A bare array fails before any key is read.
  const Row rows[] = {
      {"control", control, true},
      {"format_bytes without mlx", with("format_bytes", formatsWithoutMlx), false},
      {"format_bytes with an extra key", with("format_bytes", formatsWithExtra), false},
      {"format_bytes value a string",
       with("format_bytes", Json{{"gguf", "1"}, {"safetensors", 2}, {"mlx", 3}, {"adapters", 4}, {"other", 5}}), false},
      {"a count as a string", with("family_count", "1"), false},
      {"a count missing", without("reclaimed_bytes"), false},
      {"inventory root in upper case", with("inventory_root", std::string(64, 'F')), false},
      {"inventory root of 63 digits", with("inventory_root", std::string(63, 'f')), false},
      {"not an object", Json::array(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(leagueMetrics(row.measurement, "1.4.2").has_value(), row.accepted);
  }
  // The expected output is the control minus "extra" plus app_version "1.4.2". All other values
  // pass through unchanged, including the 1e30 count.
  Json expected = control;
  expected.erase("extra");
  expected["app_version"] = "1.4.2";
  EXPECT_EQ(leagueMetrics(control, "1.4.2"), expected);
}

// A recognised failure code decides the measurement text before the status does. A 503 without a
// code gives the snapshot text. No answer at all has its own text. Anything else quotes the local
// status.
TEST(LeagueTexts, MeasurementFailuresFailureCodeFirst) {
  const std::string snapshot =
      "Vorlune AI could not obtain a stable local snapshot after three attempts. Nothing was submitted and your pass "
      "is still valid. Try again.";
  const std::string limit =
      "This library exceeds the current safe measurement limit. Nothing was submitted and your pass is still valid.";
  struct Row {
    const char* name;
    bool answered;
    long status;
    const char* code;  // none when null
    std::string text;
  };
  // league_measurement_limit wins over status 503. The unrecognised code something_else falls back
  // to the status text, so it reads "local status 500".
  const Row rows[] = {
      {"control: other status", true, 404, nullptr,
       "Your local model library could not be measured (local status 404). Nothing was submitted and your pass is "
       "still valid."},
      {"limit code beats 503", true, 503, "league_measurement_limit", limit},
      {"unavailable code", true, 400, "league_measurement_temporarily_unavailable", snapshot},
      {"503 without a code", true, 503, nullptr, snapshot},
      {"no answer", false, 0, nullptr,
       "The local measurement service did not answer after three attempts. Nothing was submitted and your pass is "
       "still valid. Try again."},
      {"unknown code: the status", true, 500, "something_else",
       "Your local model library could not be measured (local status 500). Nothing was submitted and your pass is "
       "still valid."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The braces build the failure record in the order answered, status, code, and a null row.code
    // becomes nullopt.
    EXPECT_EQ(measurementFailureText(
                  {row.answered, row.status, row.code ? std::optional<std::string>(row.code) : std::nullopt}),
              row.text);
  }
}

// Submission texts also take a known code before the status. Unlike the measurement texts, no
// answer has no text of its own: it reads as the generic text with service status 0.
TEST(LeagueTexts, SubmissionFailuresCodeThenStatus) {
  const std::string unavailable =
      "The League is temporarily unavailable. Your local measurement was not published; try again shortly.";
  const std::string identity = "This installation could not prove its identity to the League. Nothing was published.";
  struct Row {
    const char* name;
    bool answered;
    long status;
    const char* code;  // none when null
    std::string text;
  };
  // invalid_device_key and invalid_installation_proof share one identity text. league_unavailable
  // with status 400 still gives the unavailable text, and a bare 503 gives the same.
  const Row rows[] = {
      {"control: status", true, 400, nullptr,
       "Your League entry could not be verified (service status 400). Nothing was published."},
      {"challenge rejected", true, 409, "league_challenge_rejected",
       "This one-time League pass is no longer valid. Return to the League and request a fresh pass."},
      {"unavailable", true, 400, "league_unavailable", unavailable},
      {"device key", true, 401, "invalid_device_key", identity},
      {"proof", true, 401, "invalid_installation_proof", identity},
      {"format", true, 422, "invalid_league_submission",
       "The League rejected the measured entry format. Nothing was published."},
      {"not published", true, 500, "league_submission_rejected",
       "The League received the entry but could not publish it. Your pass was not recorded; try again."},
      {"503", true, 503, nullptr, unavailable},
      {"no answer: status 0", false, 0, nullptr,
       "Your League entry could not be verified (service status 0). Nothing was published."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(submissionFailureText(
                  {row.answered, row.status, row.code ? std::optional<std::string>(row.code) : std::nullopt}),
              row.text);
  }
}

// offeredPass accepts an offer only when challenge_id is a UUID, challenge is 32 characters from
// an allowed set, and period_id is a string of the accepted form. It stores the identifier
// lower-cased.
TEST(LeagueOffer, FormsOfAPassIdentifierLowered) {
  const Json control = {{"challenge_id", "0B9F2A3C-4D5E-4F60-8A7B-1C2D3E4F5A6B"},
                        {"challenge", std::string(32, 'a')},
                        {"period_id", "W-20261207T000000Z"}};
  auto with = [&](const char* key, Json value) {
    Json changed = control;
    changed[key] = std::move(value);
    return changed;
  };
  struct Row {
    const char* name;
    Json offer;
    bool ok;
  };
  // The '+' row is still 32 characters long (31 'a' plus '+'), so it is refused for the character,
  // not the length. A period starting with M- is refused where W- is accepted.
  const Row rows[] = {
      {"control", control, true},
      {"identifier not a UUID", with("challenge_id", "0b9f2a3c"), false},
      {"challenge of 31", with("challenge", std::string(31, 'a')), false},
      {"challenge with '+'", with("challenge", std::string(31, 'a') + "+"), false},
      {"period M-", with("period_id", "M-20261207T000000Z"), false},
      {"period a number", with("period_id", 20261207), false},
      {"not an object", Json::array(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(offeredPass(row.offer).has_value(), row.ok);
  }
  // The upper-case UUID in the control is accepted and stored lower-cased, which is why the page
  // must later send it in lower case.
  EXPECT_EQ(offeredPass(control)->challenge_id, "0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b");
  // With no pass the join payload is JSON null, the value the page receives when nothing is
  // pending.
  EXPECT_EQ(joinPayload(std::nullopt), nullptr);
}

}  // namespace
}  // namespace vorlune::desktop::league
