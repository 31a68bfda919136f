// Telemetry on a real state folder, with the endpoint faked (it records every request) and time on
// virtual clocks: the main queue's (which does not count sleep) and the active-time clock (which does).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "desktop/telemetry/allow_lists.h"
#include "desktop/telemetry/bridge_port.h"
#include "desktop/telemetry/telemetry.h"
#include "platform/queue/manual_queue.h"
#include "tests/support/files.h"

namespace vorlune::desktop::telemetry {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Tests Telemetry on a temporary state folder. Covered are the analytics identifier file, the
// on/off preference file, the allow-lists for features, diagnostics and update events, and the
// shape and size limits of requests. Also covered are active time measured on two clocks and the
// report and deletion of the update status file. TelemetryTest builds each instance from a fresh
// Environment. Its FakeHttpClient answers with replyStatus_ and replyFailure_, its network queue
// runs only when a helper calls runReady, and both clocks move only by hand. kIncident is an
// upper-case incident id.
constexpr const char* kIncident = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// kStoredId is the lower-case form of the upper-case values used below, so reading any stored id
// must yield it lower-cased.
constexpr const char* kStoredId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

using vorlune::testing::modeOf;
using vorlune::testing::readFile;
using vorlune::testing::writeFile;

// The seven keys the diagnostic allow-list demands, each with a value inside its rule. Rows change
// one key at a time.
Json validDiagnosticObject() {
  return Json{{"incident_id", kIncident},
              {"operation", "lmstudio_load"},
              {"failure_code", "operation_failed"},
              {"failure_stage", "loading"},
              {"attempts", 3},
              {"resource_bucket", "4_to_16_gib"},
              {"fingerprint", std::string(64, 'a')}};
}

// The fixture owns every collaborator, so requests and files persist across make() calls within
// one test, which stands for several runs over the same folder.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorlune-telemetry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    state_ = pattern;
  }
  // telemetry_ is released first, so the last instance is gone before its folder is removed.
  void TearDown() override {
    telemetry_.reset();
    fs::remove_all(state_);
  }

  // bootClock_ is the active-time clock, the one that advances through sleep. The wall time is a
  // fixed count of seconds, so occurred_at never varies between events. The activity callback
  // reads active_, and it decides whether a period opens at switch-on.
  Environment environment() {
    return Environment{http_,
                       main_,
                       network_,
                       bootClock_,
                       [] { return std::int64_t{1769850900}; },
                       [this] { return active_; },
                       Endpoint{"https://vorlune.test/api/telemetry", "https://vorlune.test"},
                       AppVersion{"1.4.2", 42}};
  }

  Result<std::shared_ptr<Telemetry>, SystemError> create() {
    auto folder = platform::Directory::open(state_.string());
    EXPECT_TRUE(folder);
    return Telemetry::create(std::move(*folder), environment());
  }

  // Each call replaces telemetry_, releasing the previous instance, and reads the folder afresh
  // with a new session id.
  Telemetry& make() {
    auto made = create();
    EXPECT_TRUE(made);
    telemetry_ = std::move(*made);
    return *telemetry_;
  }

  // Every request sent so far, after the network queue has run them.
  std::vector<platform::HttpRequest> requests() {
    network_.runReady();
    // http_ keeps every request from all instances in a test, so tests count from a value taken
    // before the step they check.
    return http_.requests();
  }
  std::vector<Json> posted() {
    std::vector<Json> events;
    for (const auto& request : requests()) {
      if (request.method == "POST") events.push_back(Json::parse(*request.body));
    }
    return events;
  }
  std::vector<Json> postedOfType(std::string_view type) {
    std::vector<Json> events;
    for (Json& event : posted()) {
      if (event["event_type"] == type) events.push_back(std::move(event));
    }
    return events;
  }
  // Adds one for each request whose method compares equal to "DELETE".
  std::size_t deletions() {
    std::size_t count = 0;
    for (const auto& request : requests()) count += request.method == "DELETE";
    return count;
  }

  fs::path state_;
  // 202 is an accepted status, so sends succeed unless a test changes this.
  long replyStatus_ = 202;
  platform::HttpStatus replyFailure_ = platform::HttpStatus::ok;
  // The reply is built from the current fields each time the fake is called, so changing
  // replyStatus_ before runReady governs the requests run then.
  platform::FakeHttpClient http_{[this](const platform::HttpRequest&) {
    platform::FakeHttpClient::Reply reply;
    reply.status = replyStatus_;
    reply.failure = replyFailure_;
    return reply;
  }};
  // mainClock_ drives both queues, while bootClock_ runs separately so that sleep can be simulated
  // as time on bootClock_ alone.
  platform::ManualClock mainClock_;
  platform::ManualClock bootClock_;
  platform::ManualQueue main_{mainClock_};
  platform::ManualQueue network_{mainClock_};
  bool active_ = true;
  std::shared_ptr<Telemetry> telemetry_;
};

// ---- identity

TEST_F(TelemetryTest, IdentifierFileIsKeptWhenItHoldsAUuidAndReplacedOtherwise) {
  // A file is kept only when it holds exactly one UUID; surrounding whitespace and upper case are
  // fine and the file stays byte-for-byte unchanged. Any other content, an absent file or an
  // oversized one is replaced by a new lower-case versioned UUID plus line feed, written with mode
  // 0600.
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool kept;
  };
  const std::vector<Row> rows = {
      {"upper case padded (control)", std::string(" \n  7C9E6679-7425-40DE-944B-E07FC1F90AE7 \n\n"), true},
      {"missing", std::nullopt, false},
      {"empty", std::string(""), false},
      {"not a uuid", std::string("hello\n"), false},
      {"uuid missing a digit", std::string("7c9e6679-7425-40de-944b-e07fc1f90ae\n"), false},
      {"two uuids", std::string(kStoredId) + "\n" + kStoredId + "\n", false},
      {"huge file", std::string(kStoredId) + std::string(5000, ' '), false},
  };
  const fs::path file = state_ / kIdentifierFile;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts without the file, so no row inherits the identifier of the one before.
    fs::remove(file);
    if (row.content) writeFile(file, *row.content);
    Telemetry& telemetry = make();
    if (row.kept) {
      EXPECT_EQ(telemetry.analyticsId(), kStoredId);
      EXPECT_EQ(readFile(file), *row.content);
    } else {
      EXPECT_TRUE(is_versioned_lower_uuid(telemetry.analyticsId()));
      EXPECT_EQ(readFile(file), telemetry.analyticsId() + "\n");
      EXPECT_EQ(modeOf(file), 0600u);
    }
    EXPECT_TRUE(is_versioned_lower_uuid(telemetry.sessionId()));
    EXPECT_NE(telemetry.sessionId(), telemetry.analyticsId());
  }
}

TEST_F(TelemetryTest, IdentifierIsStableAcrossRunsWhileTheSessionIsNew) {
  const std::string first = make().analyticsId(), firstSession = telemetry_->sessionId();
  const std::string second = make().analyticsId();
  EXPECT_EQ(first, second);
  EXPECT_NE(firstSession, telemetry_->sessionId());
}

// The link is not followed: the stored id in outside is not adopted and outside is unchanged. The
// link itself is replaced by a regular file with mode 0600.
TEST_F(TelemetryTest, ALinkInPlaceOfTheIdentifierIsNeitherFollowedNorWrittenThrough) {
  const fs::path outside = state_ / "outside";
  writeFile(outside, std::string(kStoredId) + "\n");
  fs::create_symlink(outside, state_ / kIdentifierFile);
  Telemetry& telemetry = make();
  EXPECT_NE(telemetry.analyticsId(), kStoredId);
  EXPECT_EQ(readFile(outside), std::string(kStoredId) + "\n");
  EXPECT_FALSE(fs::is_symlink(state_ / kIdentifierFile));
  EXPECT_EQ(modeOf(state_ / kIdentifierFile), 0600u);
}

// create() fails and reports a non-zero system error code rather than running without an
// identifier.
TEST_F(TelemetryTest, ConstructionFailsWhenNoIdentifierCanBeKept) {
  fs::create_directories(state_ / kIdentifierFile / "occupied");  // nothing can be renamed over it
  auto made = create();
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().code, 0);
}

// ---- preference

TEST_F(TelemetryTest, SwitchIsReadFromThePreferenceFileAndOnWheneverTheFileIsUnusable) {
  // Inserts spaces after the opening brace up to size bytes. The 28-byte off object padded to 4096
  // gets 4068 spaces.
  auto padded = [](std::string text, std::size_t size) {
    text.insert(1, size - text.size(), ' ');
    return text;
  };
  struct Row {
    const char* name;
    std::optional<std::string> content;
    bool enabled;
  };
  // Only a file of at most 4096 bytes that holds an object with integer schema 1 and a boolean
  // enabled can turn the switch off. Every other case leaves it on.
  const std::vector<Row> rows = {
      {"off (control)", std::string(R"({"schema": 1, "enabled": false})"), false},
      {"off in exactly 4,096 bytes", padded(R"({"schema":1,"enabled":false})", 4096), false},
      {"off in 4,097 bytes", padded(R"({"schema":1,"enabled":false})", 4097), true},
      {"missing", std::nullopt, true},
      {"schema 2", std::string(R"({"schema": 2, "enabled": false})"), true},
      {"schema 1.0", std::string(R"({"schema": 1.0, "enabled": false})"), true},
      {"no enabled", std::string(R"({"schema": 1})"), true},
      {"enabled as text", std::string(R"({"schema": 1, "enabled": "false"})"), true},
      {"not json", std::string("enabled=false"), true},
      {"an array", std::string(R"([{"schema": 1, "enabled": false}])"), true},
  };
  const fs::path file = state_ / kPreferenceFile;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(file);
    if (row.content) writeFile(file, *row.content);
    EXPECT_EQ(make().isEnabled(), row.enabled);
    if (row.content) {
      EXPECT_EQ(readFile(file), *row.content);  // never repaired
    }
    // A missing file is not created by reading, and an unusable one is left as found.
    EXPECT_EQ(fs::exists(file), row.content.has_value());
  }
}

// Switching to the value already held returns the payload but neither saves a file nor sends a
// request.
TEST_F(TelemetryTest, SettingTheCurrentValueWritesAndSendsNothing) {
  Telemetry& telemetry = make();
  auto payload = telemetry.setEnabled(true);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["enabled"], true);
  EXPECT_EQ((*payload)["deletion_requested"], false);
  EXPECT_FALSE(fs::exists(state_ / kPreferenceFile));
  EXPECT_TRUE(requests().empty());
}

// Only a change from on to off sends a deletion: the second setEnabled(false) in a row adds none.
// The saved file holds just schema and enabled.
TEST_F(TelemetryTest, EverySwitchOffSendsOneDeletionAndIsSaved) {
  Telemetry& telemetry = make();
  auto off = telemetry.setEnabled(false);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["deletion_requested"], true);
  ASSERT_TRUE(telemetry.setEnabled(false));
  EXPECT_EQ(deletions(), 1u);
  EXPECT_EQ(Json::parse(readFile(state_ / kPreferenceFile)), (Json{{"schema", 1}, {"enabled", false}}));
  EXPECT_EQ(modeOf(state_ / kPreferenceFile), 0600u);

  ASSERT_TRUE(telemetry.setEnabled(true));
  ASSERT_TRUE(telemetry.setEnabled(false));
  EXPECT_EQ(deletions(), 2u);
  // front() is the first request sent, the first deletion. Its body carries only schema and
  // analytics_id.
  const auto deletion = requests().front();
  EXPECT_EQ(Json::parse(*deletion.body), (Json{{"schema", 1}, {"analytics_id", telemetry.analyticsId()}}));
  EXPECT_EQ(postedOfType("app_open").size(), 1u);  // switching on records the open
  EXPECT_FALSE(make().isEnabled());                // the next run starts off
}

// A directory in place of the preference file makes every save fail. setEnabled reports failure,
// yet isEnabled follows the new value for this instance only.
TEST_F(TelemetryTest, AFailedSaveKeepsTheValueInMemoryOnlyAndSendsNoDeletion) {
  fs::create_directories(state_ / kPreferenceFile / "occupied");
  Telemetry& telemetry = make();
  EXPECT_FALSE(telemetry.setEnabled(false));
  EXPECT_FALSE(telemetry.isEnabled());
  EXPECT_EQ(deletions(), 0u);
  EXPECT_FALSE(BridgePort(telemetry_).setEnabled(true).has_value());  // the bridge's "could not be saved"
  EXPECT_TRUE(telemetry.isEnabled());
  // Even switching on, which normally posts app_open, sends nothing when the save failed.
  EXPECT_TRUE(posted().empty());
}

// ---- allow-lists and events

TEST(Diagnostic, OnlyTheSevenKeysWithinTheirRulesPass) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"valid (control)", [](Json&) {}, true},
      {"fingerprint null", [](Json& d) { d["fingerprint"] = nullptr; }, true},
      {"attempts 10", [](Json& d) { d["attempts"] = 10; }, true},
      {"attempts 0", [](Json& d) { d["attempts"] = 0; }, true},
      {"an eighth key", [](Json& d) { d["path"] = "/Users/x"; }, false},
      {"a key missing", [](Json& d) { d.erase("resource_bucket"); }, false},
      {"attempts 11", [](Json& d) { d["attempts"] = 11; }, false},
      {"attempts -1", [](Json& d) { d["attempts"] = -1; }, false},
      {"attempts 2.0", [](Json& d) { d["attempts"] = 2.0; }, false},
      {"attempts as text", [](Json& d) { d["attempts"] = "2"; }, false},
      {"upper-case fingerprint", [](Json& d) { d["fingerprint"] = std::string(64, 'A'); }, false},
      {"63-digit fingerprint", [](Json& d) { d["fingerprint"] = std::string(63, 'a'); }, false},
      {"operation outside the list", [](Json& d) { d["operation"] = "rm_rf"; }, false},
      {"operation in another case", [](Json& d) { d["operation"] = "Verify"; }, false},
      {"failure code outside", [](Json& d) { d["failure_code"] = "disk_full"; }, false},
      {"stage outside", [](Json& d) { d["failure_stage"] = "sleeping"; }, false},
      {"bucket outside", [](Json& d) { d["resource_bucket"] = "huge"; }, false},
      {"incident not a uuid", [](Json& d) { d["incident_id"] = "incident-1"; }, false},
      {"not an object", [](Json& d) { d = Json::array({1}); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json diagnostic = validDiagnosticObject();
    row.change(diagnostic);
    const auto result = validDiagnostic(diagnostic);
    EXPECT_EQ(result.has_value(), row.accepted);
    if (result) {
      EXPECT_EQ(*result, diagnostic);
    }
  }
}

// event_id is a random UUID, removed before the comparison. Whole-object equality then fails on
// any extra key. version and build come from AppVersion, and occurred_at from the fixed wall time.
TEST_F(TelemetryTest, EventCarriesTheCommonKeysAndNothingIdentifying) {
  Telemetry& telemetry = make();
  ASSERT_TRUE(telemetry.recordFeature("export", "completed", 12, std::nullopt));
  const auto events = posted();
  ASSERT_EQ(events.size(), 1u);
  Json expected{{"schema", 1},
                {"analytics_id", telemetry.analyticsId()},
                {"session_id", telemetry.sessionId()},
                {"event_type", "feature"},
                {"duration_seconds", 12},
                {"version", "1.4.2"},
                {"build", 42},
                {"platform", "macos-arm64"},
                {"occurred_at", "2026-01-31T09:15:00Z"},
                {"feature", "export"},
                {"outcome", "completed"}};
  Json event = events[0];
  EXPECT_TRUE(is_versioned_lower_uuid(event["event_id"].get<std::string>()));
  event.erase("event_id");
  EXPECT_EQ(event, expected);
}

// answer is false only when the input breaks a rule: unknown feature or outcome, a case
// difference, or a diagnostic with completed. Inputs that are valid but not sent still answer
// true: a duration outside 0 to 86,400, or the switch off.
TEST_F(TelemetryTest, RecordFeatureAnswersAndSendsByTheRules) {
  struct Row {
    const char* name;
    const char* feature;
    const char* outcome;
    std::int64_t duration;
    bool withDiagnostic;
    bool enabled;
    bool answer;
    bool sent;
  };
  const std::vector<Row> rows = {
      {"plain (control)", "verify", "completed", 5, false, true, true, true},
      {"duration 86,400", "verify", "completed", 86400, false, true, true, true},
      {"duration 0", "verify", "started", 0, false, true, true, true},
      {"failed with diagnostic", "restore", "failed", 1, true, true, true, true},
      {"duration 86,401", "verify", "completed", 86401, false, true, true, false},
      {"duration -1", "verify", "completed", -1, false, true, true, false},
      {"switch off", "verify", "completed", 5, false, false, true, false},
      {"switch off, valid diagnostic", "restore", "failed", 1, true, false, true, false},
      {"unknown feature", "upload", "completed", 5, false, true, false, false},
      {"feature in another case", "Verify", "completed", 5, false, true, false, false},
      {"unknown outcome", "verify", "done", 5, false, true, false, false},
      {"diagnostic with completed", "restore", "completed", 1, true, true, false, false},
      {"unknown feature while off", "upload", "completed", 5, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Telemetry& telemetry = make();
    ASSERT_TRUE(telemetry.setEnabled(row.enabled));
    // The count is taken after setEnabled, because switching a fresh instance on from a saved off
    // posts app_open.
    const std::size_t before = posted().size();
    const std::optional<Json> diagnostic = row.withDiagnostic ? std::optional(validDiagnosticObject()) : std::nullopt;
    EXPECT_EQ(telemetry.recordFeature(row.feature, row.outcome, row.duration, diagnostic), row.answer);
    EXPECT_EQ(posted().size() - before, row.sent ? 1u : 0u);
  }
}

// A diagnostic raises the schema to 2, and the incident id becomes the event_id in lower case.
TEST_F(TelemetryTest, ADiagnosticIsSentAsGivenUnderSchemaTwoWithTheIncidentAsEventId) {
  Telemetry& telemetry = make();
  ASSERT_TRUE(telemetry.recordFeature("restore", "failed", 3, validDiagnosticObject()));
  const auto events = posted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["schema"], 2);
  EXPECT_EQ(events[0]["event_id"], ascii_lower(kIncident));
  EXPECT_EQ(events[0]["diagnostic"], validDiagnosticObject());  // incident id in the page's case
}

TEST_F(TelemetryTest, UpdateEventsTakeAnyListedNameWithAnyListedOutcome) {
  Telemetry& telemetry = make();
  telemetry.recordUpdate("update_check", "installed", 0);
  telemetry.recordUpdate("update_download", "started", 0);
  telemetry.recordUpdate("update_install", "rolled_back", 0);
  telemetry.recordUpdate("update_rollback", "failed", 0);
  telemetry.recordUpdate("update_check", "started", 86401);
  const auto events = posted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event_type"], "update");
  EXPECT_EQ(events[0]["feature"], "update_check");
  EXPECT_EQ(events[0]["outcome"], "installed");
  // After switching off, a valid update call posts nothing.
  ASSERT_TRUE(telemetry.setEnabled(false));
  telemetry.recordUpdate("update_check", "started", 0);
  EXPECT_EQ(posted().size(), 2u);
}

// The build is taken from CFBundleVersion. Only an optional single sign followed by decimal digits
// that fit in int64 parses. Anything else gives 0, including a leading space, a second sign,
// "1.2", or 9223372036854775808, one past the int64 maximum. The plist has no key besides
// identifier and build, and version comes out "0.0.0".
TEST(AppVersionOfBundle, VersionAndBuildFallBackWhenMissingOrMalformed) {
  struct Row {
    const char* name;
    std::optional<std::string> build;
    std::int64_t expected;
  };
  const std::vector<Row> rows = {
      {"42 (control)", "42", 42}, {"absent", std::nullopt, 0},
      {"12a", "12a", 0},          {"+7", "+7", 7},
      {"-3", "-3", -3},           {"+-3", "+-3", 0},
      {"empty", "", 0},           {"too large", "9223372036854775808", 0},
      {"dotted", "1.2", 0},       {"space before", " 12", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string pattern = (fs::temp_directory_path() / "vorlune-bundle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path bundle = fs::path(pattern) / "Vorlune AI.app";
    fs::create_directories(bundle / "Contents");
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>app.vorlune.local</string>";
    if (row.build) plist += "<key>CFBundleVersion</key><string>" + *row.build + "</string>";
    plist += "</dict></plist>\n";
    writeFile(bundle / "Contents" / "Info.plist", plist);
    const AppVersion app = AppVersion::of(platform::Bundle::open(bundle));
    EXPECT_EQ(app.build, row.expected);
    EXPECT_EQ(app.version, "0.0.0");
    fs::remove_all(pattern);
  }
  EXPECT_EQ(AppVersion::of(std::nullopt).build, 0);
}

// ---- transport

TEST_F(TelemetryTest, OnlyTwoHundredAndTwoHundredTwoCountAsAccepted) {
  // Only 200 and 202 without a transport failure count as accepted. A transport failure outweighs
  // a 200 status.
  struct Row {
    const char* name;
    long status;
    platform::HttpStatus failure;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"200 (control)", 200, platform::HttpStatus::ok, true},
      {"202", 202, platform::HttpStatus::ok, true},
      {"201", 201, platform::HttpStatus::ok, false},
      {"204", 204, platform::HttpStatus::ok, false},
      {"500", 500, platform::HttpStatus::ok, false},
      {"no connection", 200, platform::HttpStatus::couldNotConnect, false},
      {"time-out", 200, platform::HttpStatus::timedOut, false},
  };
  Telemetry& telemetry = make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    replyStatus_ = row.status;
    replyFailure_ = row.failure;
    std::vector<bool> results;
    telemetry.send("POST", Json{{"schema", 1}}, [&](bool accepted) { results.push_back(accepted); });
    EXPECT_TRUE(results.empty());  // answered from the network queue, never inline
    network_.runReady();
    EXPECT_EQ(results, std::vector<bool>{row.accepted});
  }
  EXPECT_EQ(http_.requests().size(), rows.size());  // one attempt each, no retry
}

TEST_F(TelemetryTest, RequestHasTheFixedShape) {
  Telemetry& telemetry = make();
  // A null callback is allowed when the caller does not need the answer.
  telemetry.send("DELETE", Json{{"schema", 1}, {"analytics_id", "x/y"}}, nullptr);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].url, "https://vorlune.test/api/telemetry");
  EXPECT_EQ(sent[0].headers, (platform::HttpHeaders{{"Content-Type", "application/json"},
                                                    {"Accept", "application/json"},
                                                    {"Origin", "https://vorlune.test"}}));
  EXPECT_EQ(sent[0].timeout, 8s);
  // The body is compact JSON with keys in sorted order, and the slash in "x/y" is not escaped.
  EXPECT_EQ(*sent[0].body, R"({"analytics_id":"x/y","schema":1})");
}

TEST_F(TelemetryTest, ABodyOverFourKilobytesOrNotJsonIsNeverSent) {
  Telemetry& telemetry = make();
  // {"p":""} is 8 bytes, so a value of 4096 − 8 x's makes a body of exactly 4096 bytes.
  const std::size_t frame = std::string(R"({"p":""})").size();
  struct Row {
    const char* name;
    Json payload;
    bool sent;
  };
  const std::vector<Row> rows = {
      {"4,096 bytes (control)", Json{{"p", std::string(4096 - frame, 'x')}}, true},
      {"4,097 bytes", Json{{"p", std::string(4097 - frame, 'x')}}, false},
      {"not UTF-8", Json{{"p", std::string("\xff\xfe")}}, false},
      {"not an object", Json::array({1, 2}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = requests().size();
    std::vector<bool> results;
    telemetry.send("POST", row.payload, [&](bool accepted) { results.push_back(accepted); });
    if (!row.sent) {
      EXPECT_EQ(results, std::vector<bool>{false});  // at once, on the calling queue
    }
    EXPECT_EQ(requests().size() - before, row.sent ? 1u : 0u);
  }
}

TEST_F(TelemetryTest, BridgePortCompletesDeletionFromTheNetworkAndFeaturesAtOnce) {
  make();
  BridgePort port(telemetry_);
  // deleteHistory answers from the network queue: true for 202 and 200, false for 500.
  for (const auto& [status, deleted] : std::vector<std::pair<long, bool>>{{202, true}, {200, true}, {500, false}}) {
    SCOPED_TRACE(status);
    replyStatus_ = status;
    std::vector<bool> results;
    port.deleteHistory([&](bool ok) { results.push_back(ok); });
    EXPECT_TRUE(results.empty());
    network_.runReady();
    EXPECT_EQ(results, std::vector<bool>{deleted});
  }
  ASSERT_TRUE(port.setEnabled(false));
  replyStatus_ = 202;
  std::vector<bool> results;
  port.deleteHistory([&](bool ok) { results.push_back(ok); });  // the switch is not consulted
  network_.runReady();
  EXPECT_EQ(results, std::vector<bool>{true});

  results.clear();
  // recordFeature through the port answers before the network queue runs: true for the valid
  // event, false for the unknown feature "chat" and for a diagnostic with completed.
  port.recordFeature({"verify", "started", 0, std::nullopt}, [&](bool ok) { results.push_back(ok); });
  port.recordFeature({"chat", "started", 0, std::nullopt}, [&](bool ok) { results.push_back(ok); });
  port.recordFeature({"verify", "completed", 1, validDiagnosticObject()}, [&](bool ok) { results.push_back(ok); });
  EXPECT_EQ(results, (std::vector<bool>{true, false, false}));

  // preferencePayload holds the value passed in plus fixed facts: default on, 90-day retention,
  // four collected items and three never collected.
  const Json preference = port.preferencePayload(false);
  EXPECT_EQ(preference["enabled"], false);
  EXPECT_EQ(preference["default_enabled"], true);
  EXPECT_EQ(preference["retention_days"], 90);
  EXPECT_EQ(preference["collects"].size(), 4u);
  EXPECT_EQ(preference["collects"][3], "Version, platform and update results");
  EXPECT_EQ(preference["never_collects"].size(), 3u);
}

// ---- active time

TEST_F(TelemetryTest, ActiveTimeIsTruncatedCappedAndMeasuredOnTheClockThatCountsSleep) {
  // Durations are whole seconds rounded down. Periods under a second are not sent, and a firing
  // every 60 s of main-queue time reports the open period.
  Telemetry& telemetry = make();
  telemetry.start();
  auto activeDurations = [&] {
    std::vector<std::int64_t> seconds;
    for (const Json& event : postedOfType("app_active")) seconds.push_back(event["duration_seconds"]);
    return seconds;
  };
  // Both clocks run together while awake.
  auto awake = [&](platform::Duration by) {
    bootClock_.advance(by);
    main_.advance(by);
  };

  awake(500ms);
  // The period opens at 0.5 s on bootClock_. Closing it at 31.1 s measures 30.6 s, which is sent
  // as 30.
  telemetry.becameActive();
  awake(30600ms);
  telemetry.becameInactive();
  EXPECT_EQ(activeDurations(), (std::vector<std::int64_t>{30}));

  awake(29400ms);  // 60.5 s: the firing at 60 s found no open period
  telemetry.becameActive();
  awake(59500ms);  // the firing at 120 s: 59.5 s
  awake(60s);      // 180 s: 60 s, the half second before is lost
  EXPECT_EQ(activeDurations(), (std::vector<std::int64_t>{30, 59, 60}));

  awake(700ms);
  telemetry.flushActiveTime();  // under a second: nothing, but the period restarts now
  EXPECT_EQ(activeDurations().size(), 3u);
  awake(59300ms);  // 240 s: 59.3 s since the restart
  EXPECT_EQ(activeDurations().back(), 59);

  bootClock_.advance(2h);  // asleep: the main queue's clock stood still
  awake(60s);
  // bootClock_ measured 7,260 s since the last firing (2 h asleep plus 60 s awake), and it is sent
  // as 900, the cap.
  EXPECT_EQ(activeDurations(), (std::vector<std::int64_t>{30, 59, 60, 59, 900}));
  awake(60s);
  EXPECT_EQ(activeDurations().back(), 60);
}

TEST_F(TelemetryTest, NoActiveTimeWhileTheSwitchIsOffAndUnflushedTimeIsDroppedOnSwitchOff) {
  // Switching off drops the 30 s gathered so far. Activity while off opens no period, so
  // becameInactive has nothing to send.
  Telemetry& telemetry = make();
  telemetry.start();
  telemetry.becameActive();
  bootClock_.advance(30s);
  ASSERT_TRUE(telemetry.setEnabled(false));
  telemetry.becameActive();
  bootClock_.advance(5min);
  main_.advance(5min);
  telemetry.becameInactive();
  EXPECT_TRUE(postedOfType("app_active").empty());

  ASSERT_TRUE(telemetry.setEnabled(true));  // the application is active: a period opens now
  bootClock_.advance(10s);
  telemetry.becameInactive();
  const auto active = postedOfType("app_active");
  ASSERT_EQ(active.size(), 1u);
  // Only the 10 s since the switch turned on are counted.
  EXPECT_EQ(active[0]["duration_seconds"], 10);
}

TEST_F(TelemetryTest, StartRunsOnceAndStopFlushesAndEndsTheTimerForGood) {
  Telemetry& telemetry = make();
  // A second start is ignored: there is one app_open, with duration 0.
  telemetry.start();
  telemetry.start();
  EXPECT_EQ(postedOfType("app_open").size(), 1u);
  EXPECT_EQ(postedOfType("app_open")[0]["duration_seconds"], 0);
  telemetry.becameActive();
  bootClock_.advance(20s);
  // stop sends the 20 s open period. The start and activity after it produce nothing, even after
  // 10 minutes on both clocks.
  telemetry.stop();
  telemetry.start();
  telemetry.becameActive();
  bootClock_.advance(10min);
  main_.advance(10min);
  EXPECT_EQ(postedOfType("app_open").size(), 1u);
  const auto active = postedOfType("app_active");
  ASSERT_EQ(active.size(), 1u);  // the stop's flush; no timer fires afterwards
  EXPECT_EQ(active[0]["duration_seconds"], 20);
}

TEST_F(TelemetryTest, StartWithTheSwitchOffSendsNothingAndTheTimerOutlivesNoInstance) {
  writeFile(state_ / kPreferenceFile, R"({"schema": 1, "enabled": false})");
  // The saved preference is off, so start posts no app_open, and the timer finds no instance once
  // telemetry_ is reset.
  make().start();
  telemetry_.reset();
  main_.advance(3min);  // the timer holds the instance weakly
  EXPECT_TRUE(requests().empty());
}

// ---- update status report

class StatusReportTest : public TelemetryTest {
 protected:
  fs::path statusFile() const { return state_ / "updates" / "update-status.json"; }
  // A status file in the updater's layout; "message" pads it to `size` bytes when given.
  void writeStatus(Json document, std::optional<std::size_t> size = std::nullopt) {
    fs::create_directories(state_ / "updates");
    std::string text = document.dump(2) + "\n";
    if (size) {
      document["message"] = "";
      text = document.dump(2) + "\n";
      document["message"] = std::string(*size - text.size(), 'm');
      text = document.dump(2) + "\n";
    }
    writeFile(statusFile(), text);
    ::chmod(statusFile().c_str(), 0600);
  }
  // A valid status document whose event_id is kStoredId, in the form the reader accepts.
  static Json installed() {
    return Json{{"format", "vorlune-update-status"},
                {"schema", 1},
                {"status", "installed"},
                {"event_id", kStoredId},
                {"version", "1.4.2"},
                {"build", 42},
                {"updated_at", "2026-01-31T09:10:00Z"}};
  }
  // Keeps only the update events whose feature is update_install: the status reports, as opposed
  // to other update events.
  std::vector<Json> reports() {
    std::vector<Json> found;
    for (Json& event : postedOfType("update")) {
      if (event["feature"] == "update_install") found.push_back(std::move(event));
    }
    return found;
  }
};

TEST_F(StatusReportTest, OnlyAReadableFileOfTheFormatIsReportedAndOnlyAnAcceptedOneIsDeleted) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    std::optional<std::size_t> size;
    long reply;
    bool reported;
    bool deleted;
  };
  // Rules: at most 16,384 bytes, exact format, integer schema 1, status installed or failed. Any
  // file that breaks one is neither reported nor touched. A reported file is deleted only on 200
  // or 202; otherwise it stays byte-for-byte as written.
  const std::vector<Row> rows = {
      {"installed, 202 (control)", [](Json&) {}, std::nullopt, 202, true, true},
      {"failed, 200", [](Json& d) { d["status"] = "failed"; }, std::nullopt, 200, true, true},
      {"16,384 bytes", [](Json&) {}, 16384, 202, true, true},
      {"16,385 bytes", [](Json&) {}, 16385, 202, false, false},
      {"201", [](Json&) {}, std::nullopt, 201, true, false},
      {"204", [](Json&) {}, std::nullopt, 204, true, false},
      {"500", [](Json&) {}, std::nullopt, 500, true, false},
      {"schema 2", [](Json& d) { d["schema"] = 2; }, std::nullopt, 202, false, false},
      {"schema as text", [](Json& d) { d["schema"] = "1"; }, std::nullopt, 202, false, false},
      {"status installing", [](Json& d) { d["status"] = "installing"; }, std::nullopt, 202, false, false},
      {"another format", [](Json& d) { d["format"] = "vorlune-update"; }, std::nullopt, 202, false, false},
      {"no status", [](Json& d) { d.erase("status"); }, std::nullopt, 202, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json document = installed();
    row.change(document);
    writeStatus(document, row.size);
    const std::string before = readFile(statusFile());
    replyStatus_ = row.reply;
    const std::size_t reportsBefore = reports().size();
    // A fresh instance per row, and start() is what reads and reports the status file.
    make().start();
    const auto sent = reports();
    ASSERT_EQ(sent.size() - reportsBefore, row.reported ? 1u : 0u);
    if (row.reported) {
      const Json& report = sent.back();
      EXPECT_EQ(report["schema"], 1);
      EXPECT_EQ(report["event_id"], kStoredId);
      EXPECT_EQ(report["outcome"], document["status"]);
      EXPECT_EQ(report["duration_seconds"], 0);
      EXPECT_EQ(report["version"], "1.4.2");  // the running application's, not the file's
    }
    EXPECT_EQ(fs::exists(statusFile()), !row.deleted);
    if (!row.deleted) {
      EXPECT_EQ(readFile(statusFile()), before);
    }
    // The file is removed after each row so the next one writes its own.
    fs::remove(statusFile());
  }
}

// A missing event_id is generated and written back before the report, so a report that fails (500)
// can be retried under the same id. The rewritten file keeps mode 0600.
TEST_F(StatusReportTest, AMissingEventIdIsAddedOnceAndReusedAfterAFailedReport) {
  Json document = installed();
  document.erase("event_id");
  document["message"] = "kept";
  writeStatus(document);
  replyStatus_ = 500;
  make().start();
  const auto first = reports();
  ASSERT_EQ(first.size(), 1u);
  const std::string id = first[0]["event_id"];
  EXPECT_TRUE(is_versioned_lower_uuid(id));
  Json rewritten = Json::parse(readFile(statusFile()));
  document["event_id"] = id;
  EXPECT_EQ(rewritten, document);  // every other key kept
  EXPECT_EQ(modeOf(statusFile()), 0600u);

  replyStatus_ = 202;
  make().start();
  const auto second = reports();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]["event_id"], id);
  EXPECT_FALSE(fs::exists(statusFile()));
}

// The id is sent lower-cased, and since the report failed, the file keeps its upper-case id
// unchanged.
TEST_F(StatusReportTest, AnUpperCaseEventIdIsSentLowerCasedAndTheFileLeftAsIs) {
  Json document = installed();
  document["event_id"] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  writeStatus(document);
  const std::string before = readFile(statusFile());
  replyStatus_ = 500;
  make().start();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0]["event_id"], kStoredId);
  EXPECT_EQ(readFile(statusFile()), before);
}

// While the switch is off, start neither reports nor deletes. Switching on reports the waiting
// file, and it is deleted once the 202 arrives.
TEST_F(StatusReportTest, WaitsWhileTheSwitchIsOffAndIsReportedWhenItIsTurnedOn) {
  writeFile(state_ / kPreferenceFile, R"({"schema": 1, "enabled": false})");
  writeStatus(installed());
  Telemetry& telemetry = make();
  telemetry.start();
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(fs::exists(statusFile()));
  ASSERT_TRUE(telemetry.setEnabled(true));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_FALSE(fs::exists(statusFile()));
}

// The link at the status path is not followed: no report is sent and the file it points to stays.
TEST_F(StatusReportTest, ALinkInPlaceOfTheStatusFileIsNotFollowed) {
  const fs::path outside = state_ / "elsewhere.json";
  writeFile(outside, installed().dump(2));
  fs::create_directories(state_ / "updates");
  fs::create_symlink(outside, statusFile());
  make().start();
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace vorlune::desktop::telemetry
