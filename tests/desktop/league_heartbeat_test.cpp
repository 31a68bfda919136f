// League heartbeats against the stand-in desktop service and product service: the enrollment check,
// the swarm status, the signed heartbeat, the progress copy, the timer, and automatic entries.
#include <gtest/gtest.h>

#include "tests/desktop/league_support.h"

namespace vorlune::testing {
namespace {

using namespace std::chrono_literals;
using desktop::league::LeagueJoin;

// Builds the payload of a successful heartbeat answer; for example, status("peer-online") gives
// {"status":"peer-online"}, which tests pair with true as [true, payload].
Json status(const char* word) { return Json{{"status", word}}; }

// The swarm status the client treats as online; the swarm test's rows each change one field of
// this object to learn which fields the client requires.
const Json kSwarmReady = {{"available", true}, {"peer_listener_active", true}, {"state", "ready"}};

// A heartbeat reply offering an automatic entry for `period`.
std::string offering(const std::string& period,
                     const std::string& identifier = "0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b") {
  // The challenge is 40 repeated characters and the period is taken as given, so a test can build
  // the same LeagueJoin and compare it with the pending pass. The identifier defaults to lower
  // case; one test passes it in upper case to see it come back lower.
  return Json{{"progress",
               {{"automatic_entry",
                 {{"challenge_id", identifier}, {"challenge", std::string(40, 'q')}, {"period_id", period}}}}}}
      .dump();
}

// Keeps the requests of one HTTP method and parses each body string back into JSON, so that the
// POSTed progress copies can be told apart from the GET enrollment checks recorded on the same
// target.
std::vector<Json> bodies(const std::vector<Json>& requests, const char* method) {
  std::vector<Json> found;
  for (const Json& request : requests) {
    if (request["method"] == method) found.push_back(Json::parse(request["body"].get<std::string>()));
  }
  return found;
}

class LeagueHeartbeatTest : public ::testing::Test {
 protected:
  // Every heartbeat gets a 200 with an empty object unless a test scripts another reply for the
  // path, so tests that script only the desktop service still get a product reply.
  LeagueHeartbeatTest() { ground_.maker.reply(kHeartbeats, 200, "{}"); }
  // Clears the collected answers first so that exactly one answer is expected per beat. It then
  // runs what is ready on the heartbeat queue and then on the main queue.
  Json beat() {
    ground_.answers.clear();
    ground_.client->heartbeat(ground_.collect());
    ground_.heartbeats.runReady();
    ground_.main.runReady();  // not the entry queue: automatic entries stay under way until a test runs them
    EXPECT_EQ(ground_.answers.size(), 1u);
    // Returns a null Json when no answer arrived, so the caller's comparison fails on a value
    // instead of the test reading an empty vector.
    return ground_.answers.empty() ? Json() : ground_.answers.back();
  }
  LeagueGround ground_;
};

TEST_F(LeagueHeartbeatTest, NoActiveEnrollmentSendsNothing) {
  struct Row {
    const char* name;
    Json enrollment;
    bool active;
  };
  // The first row is a control that shows a well-formed enrollment passes. Each other row changes
  // one thing: a false or missing field, a string "true", a 500, a body that is not an object, or
  // a body too large. Each of these must stop the product heartbeat.
  const Row rows[] = {
      {"control: enrolled and active", reply(200, {{"enrolled", true}, {"active", true}}), true},
      {"active false", reply(200, {{"enrolled", true}, {"active", false}}), false},
      {"enrolled missing", reply(200, {{"active", true}}), false},
      {"enrolled the string true", reply(200, {{"enrolled", "true"}, {"active", true}}), false},
      {"status 500", reply(500, {{"enrolled", true}, {"active", true}}), false},
      {"an array", Json{{"status", 200}, {"body", "[true]"}}, false},
      {"over 65,536 bytes", reply(200, {{"enrolled", true}, {"active", true}, {"pad", std::string(65'536, ' ')}}),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ground_.service.script({{"league_enrollment", row.enrollment}});
    // Counting product heartbeats before and after each row shows whether this beat reached the
    // product service: only the control adds one.
    const auto before = ground_.product(kHeartbeats).size();
    // An inactive enrollment still answers success; only the status word tells it apart from a
    // beat that went through.
    EXPECT_EQ(beat(), (Json{true, status(row.active ? "peer-online" : "enrollment-inactive")}));
    EXPECT_EQ(ground_.product(kHeartbeats).size(), before + (row.active ? 1 : 0));
  }
  // The first recorded check, from the control row, is checked for its method and headers.
  const Json check = ground_.service.requests(kEnrollment).front();
  EXPECT_EQ(check["method"], "GET");
  EXPECT_EQ(check["headers"]["x-vorlune-native"], "vorlune-native-v1");
  EXPECT_EQ(check["headers"]["accept"], "application/json");
}

TEST_F(LeagueHeartbeatTest, SwarmStatusChoosesTheHeartbeatVersion) {
  // Copies kSwarmReady and overwrites one key, so each row differs from the ready control in a
  // single field.
  auto with = [](const char* key, Json value) {
    Json changed = kSwarmReady;
    changed[key] = std::move(value);
    return reply(200, changed);
  };
  struct Row {
    const char* name;
    Json swarm;
    bool online;
  };
  // A degraded state still counts as online while starting does not; a missing listener field
  // counts the same as a false one.
  const Row rows[] = {
      {"control: ready", reply(200, kSwarmReady), true},
      {"degraded", with("state", "degraded"), true},
      {"starting", with("state", "starting"), false},
      {"not available", with("available", false), false},
      {"listener inactive", with("peer_listener_active", false), false},
      {"listener missing", reply(200, {{"available", true}, {"state", "ready"}}), false},
      {"status 503", reply(503, kSwarmReady), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ground_.service.script({{"swarm_status", row.swarm}});
    // Each row is also offered an automatic entry, so the same loop checks that an offer is taken
    // only while the peer is online.
    ground_.maker.reply(kHeartbeats, 200, offering("W-20261207T000000Z"));
    EXPECT_EQ(beat(), (Json{true, status(row.online ? "peer-online" : "peer-inactive")}));
    const auto sent = ground_.product(kHeartbeats).back();
    EXPECT_EQ(sent.proofValid, true);
    EXPECT_EQ(sent.headers.at("x-vorlune-product-audience"), "vorlune-ai");
    // The signed body is version 2 with peer_listener_active when online, and version 1 without
    // that key otherwise; for example, the starting row expects only version 1 and the
    // installation id.
    Json expected = {{"version", row.online ? 2 : 1}, {"installation_id", kInstallationId}};
    if (row.online) expected["peer_listener_active"] = true;
    EXPECT_EQ(Json::parse(sent.body), expected);
    EXPECT_EQ(ground_.client->automaticLeaguePeriod().has_value(), row.online)
        << "an offer counts only while the peer is online";
    ground_.settle();  // let a started entry end
  }
  // The swarm request carries the session token that the ground's localService returns, 64 'e'
  // characters, but not the native header that the enrollment check carries.
  const Json swarm = ground_.service.requests("/api/v1/swarm/status").front();
  EXPECT_EQ(swarm["headers"]["x-vorlune-session"], std::string(64, 'e'));
  EXPECT_FALSE(swarm["headers"].contains("x-vorlune-native"));
}

TEST_F(LeagueHeartbeatTest, AnythingButTwoHundredIsNotVerifiedAndCopiesNothing) {
  // Even 204, a success status, counts as unverified: only 200 does, and its progress is not
  // copied.
  for (int code : {204, 500, 503}) {
    SCOPED_TRACE(code);
    ground_.maker.reply(kHeartbeats, code, R"({"progress":{"active":true}})");
    EXPECT_EQ(beat(), (Json{false, "League uptime could not be verified."}));
    ground_.settle();
  }
  EXPECT_TRUE(bodies(ground_.service.requests(kEnrollment), "POST").empty());
  // With the signer failing, the answer carries the signer's own message instead of the unverified
  // one.
  ground_.signer->fails = true;
  EXPECT_EQ(beat(), (Json{false, "This Mac could not prove its installation identity."}));
}

TEST_F(LeagueHeartbeatTest, ProgressIsCopiedUnderItsRecordNamesWithoutNulls) {
  // The names differ from the copied record on purpose. last_entry_period_id becomes period_id and
  // last_entry_at becomes last_verified_entry_at, while the null fields and the unknown key are
  // dropped.
  const Json progress = {{"last_entry_period_id", "D-20261212T000000Z"},
                         {"current_period_id", "D-20261213T000000Z"},
                         {"last_entry_at", "2026-12-12T10:00:00Z"},
                         {"revoked_at", nullptr},
                         {"winner_excluded_at", nullptr},
                         {"verified_network_seconds", 3600},
                         {"active", true},
                         {"unknown", "not copied"}};
  ground_.maker.reply(kHeartbeats, 200, Json{{"progress", progress}}.dump());
  EXPECT_EQ(beat(), (Json{true, status("peer-online")}));
  ground_.settle();
  EXPECT_EQ(bodies(ground_.service.requests(kEnrollment), "POST"),
            (std::vector<Json>{{{"period_id", "D-20261212T000000Z"},
                                {"current_period_id", "D-20261213T000000Z"},
                                {"last_verified_entry_at", "2026-12-12T10:00:00Z"},
                                {"verified_network_seconds", 3600},
                                {"active", true}}}));

  // None of these bodies has anything to copy: only nulls, an empty progress, an array, no
  // progress key, or a top-level array. Each beat still succeeds.
  for (const std::string body : {R"({"progress":{"revoked_at":null,"active":null}})", R"({"progress":{}})",
                                 R"({"progress":[1]})", R"({"other":1})", "[]"}) {
    SCOPED_TRACE(body);
    ground_.maker.reply(kHeartbeats, 200, body);
    EXPECT_EQ(beat(), (Json{true, status("peer-online")}));
    ground_.settle();
  }
  EXPECT_EQ(bodies(ground_.service.requests(kEnrollment), "POST").size(), 1u) << "nothing to copy, nothing sent";
}

TEST_F(LeagueHeartbeatTest, TimerBeatsAfterFifteenSecondsThenEveryFourMinutes) {
  // Not enrolled, so each beat stops after the enrollment check and the product service sees
  // nothing.
  ground_.service.script({{"league_enrollment", reply(200, {{"enrolled", false}})}});
  ground_.client->startHeartbeatTimer();
  ground_.client->startHeartbeatTimer();  // once only
  // 14,990 ms is one 10 ms step short of the first beat, due at 15,000 ms.
  ground_.advance(14'990ms);
  EXPECT_TRUE(ground_.localHttp->times(kEnrollment).empty());
  ground_.advance(10ms);
  EXPECT_EQ(ground_.localHttp->times(kEnrollment), (std::vector<long>{15'000}));
  EXPECT_TRUE(ground_.maker.requests().empty()) << "no enrollment: nothing for the product service";

  // With the enrollment row removed from the script, the later beats reach the product service.
  // 15,000 + 240,000 = 255,000 and 255,000 + 240,000 = 495,000, which is exactly where the 480 s
  // advance ends, so both beats fall inside it.
  ground_.service.script(Json::object());
  ground_.advance(480s);
  EXPECT_EQ(ground_.localHttp->times(kEnrollment), (std::vector<long>{15'000, 255'000, 495'000}));
  EXPECT_EQ(ground_.product(kHeartbeats).size(), 2u);

  // After stopping, a further four minutes bring no fourth check.
  ground_.client->stopHeartbeatTimer();
  ground_.advance(240s);
  EXPECT_EQ(ground_.localHttp->times(kEnrollment).size(), 3u);
}

TEST_F(LeagueHeartbeatTest, AnAutomaticOfferBecomesThePendingPassAndIsEntered) {
  // The offer's identifier is upper case, and the pending pass is expected with it in lower case.
  ground_.maker.reply(kHeartbeats, 200, offering("W-20261207T000000Z", "0B9F2A3C-4D5E-4F60-8A7B-1C2D3E4F5A6B"));
  ground_.maker.reply(kSubmissions, 200, R"({"ok":true})");
  EXPECT_EQ(beat(), (Json{true, status("peer-online")}));
  const LeagueJoin offered{"0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b", std::string(40, 'q'), "W-20261207T000000Z"};
  EXPECT_EQ(ground_.pending, offered);
  EXPECT_EQ(ground_.client->automaticLeaguePeriod(), "W-20261207T000000Z");

  // Running the entry queue lets the automatic entry request metrics with no selection tokens and
  // then submit the offered challenge.
  ground_.settle();
  EXPECT_EQ(Json::parse(ground_.service.requests(kMetrics).at(0)["body"].get<std::string>()),
            (Json{{"challenge_id", offered.challenge_id}, {"selection_tokens", Json::array()}}));
  EXPECT_EQ(Json::parse(ground_.product(kSubmissions).at(0).body)["challenge"]["challenge_id"], offered.challenge_id);
  EXPECT_EQ(ground_.pending, std::nullopt) << "a successful entry uses up its pass";
  EXPECT_EQ(ground_.client->automaticLeaguePeriod(), std::nullopt);
  EXPECT_EQ(ground_.answers.size(), 1u) << "the automatic entry answers nobody";
}

TEST_F(LeagueHeartbeatTest, OnePeriodIsEnteredOnceAtATime) {
  // A 404 from metrics makes every entry fail, so the guard shows only in how many metrics
  // requests are made.
  ground_.service.script({{"league_metrics", reply(404)}});
  ground_.maker.reply(kHeartbeats, 200, offering("W-20261207T000000Z"));
  beat();
  beat();  // same period while the first entry is under way
  ground_.settle();
  // Two beats offered the same period while the first entry was under way, yet only one metrics
  // request was made.
  EXPECT_EQ(ground_.service.requests(kMetrics).size(), 1u);
  EXPECT_EQ(ground_.client->automaticLeaguePeriod(), std::nullopt) << "a failed entry ends too";
  EXPECT_TRUE(ground_.pending.has_value()) << "a failed automatic entry leaves its pass for the page";

  beat();  // after the end, the same period again
  ground_.settle();
  EXPECT_EQ(ground_.service.requests(kMetrics).size(), 2u);
}

// The guard holds one period: while A's entry runs an offer for B starts B, and A's end must leave
// B's guard in place.
TEST_F(LeagueHeartbeatTest, AnEarlierEntryEndingKeepsTheLaterPeriodGuarded) {
  // A's measurement fails at once; B's is retried once, so B is still under way when A has ended.
  ground_.service.script({{"league_metrics", {reply(404), reply(502), reply(404)}}});
  ground_.maker.reply(kHeartbeats, 200, offering("W-20261207T000000Z"));
  beat();
  ground_.maker.reply(kHeartbeats, 200, offering("W-20261214T000000Z"));
  beat();
  ground_.settle();
  // Both periods started an entry. A's ended on its 404, while B got the 502 and waits for its
  // retry, so B's period is still the guarded one.
  EXPECT_EQ(ground_.service.requests(kMetrics).size(), 2u);
  EXPECT_EQ(ground_.client->automaticLeaguePeriod(), "W-20261214T000000Z");

  beat();  // B again while its entry waits for its retry
  ground_.settle();
  EXPECT_EQ(ground_.service.requests(kMetrics).size(), 2u) << "no second entry for B";

  // Within one second B's retry gets the third scripted 404, the entry ends and no period stays
  // guarded.
  ground_.advance(1s);
  EXPECT_EQ(ground_.service.requests(kMetrics).size(), 3u);
  EXPECT_EQ(ground_.client->automaticLeaguePeriod(), std::nullopt);
}

TEST_F(LeagueHeartbeatTest, TheBridgeEndsAnAutomaticEntryOnlyByItsIdentifier) {
  ground_.maker.reply(kHeartbeats, 200, offering("W-20261207T000000Z"));
  beat();
  // An identifier of the automatic-entry form that this entry was not given leaves the guarded
  // period as it was.
  ground_.client->automaticEntryEnded("automatic-league-00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(ground_.client->automaticLeaguePeriod(), "W-20261207T000000Z") << "an unknown entry changes nothing";
}

}  // namespace
}  // namespace vorlune::testing
