// League entries against the stand-in desktop service and product service: the measurement with its
// retries, the signed submission, the enrollment record, and what the page is told.
#include <gtest/gtest.h>

#include "tests/desktop/league_support.h"

namespace vorlune::testing {
namespace {

using namespace std::chrono_literals;
using desktop::league::joinObject;

// kToken is one selection token passed through into the measurement request.
const std::string kToken(64, '1');
// kAccepted is the product service's acceptance reply. A successful entry hands it to the page
// unchanged.
const Json kAccepted = {{"entry_id", "e-1"}, {"rank", 12}};

class LeagueEntryTest : public ::testing::Test {
 protected:
  // Each test starts from a path that succeeds: a pending pass and an accepting submissions
  // endpoint. script sets the local service's replies.
  explicit LeagueEntryTest(Json script = Json::object()) : ground_(std::move(script)) {
    ground_.pending = pass();
    ground_.maker.reply(kSubmissions, 200, kAccepted.dump());
  }
  void submit(std::vector<std::string> tokens = {}) {
    ground_.client->submit(std::move(tokens), ground_.collect());
    ground_.settle();
  }
  // Expects exactly one callback answer. When there is none it returns null Json, so the
  // comparison that follows fails instead of reading an empty vector.
  Json onlyAnswer() {
    EXPECT_EQ(ground_.answers.size(), 1u);
    return ground_.answers.empty() ? Json() : ground_.answers.back();
  }
  LeagueGround ground_;
};

TEST_F(LeagueEntryTest, MeasuredSignedSubmittedAndEnrolled) {
  submit({kToken});
  // Each answer is a two-element array of the success flag and the payload.
  EXPECT_EQ(onlyAnswer(), (Json{true, kAccepted}));
  EXPECT_EQ(ground_.pending, std::nullopt) << "the pass is used up";

  // The measurement is a POST that carries the pass's challenge_id, the selection tokens and the
  // 64-character session token header.
  const auto measured = ground_.service.requests(kMetrics);
  ASSERT_EQ(measured.size(), 1u);
  EXPECT_EQ(measured[0]["method"], "POST");
  EXPECT_EQ(Json::parse(measured[0]["body"].get<std::string>()),
            (Json{{"challenge_id", pass().challenge_id}, {"selection_tokens", {kToken}}}));
  EXPECT_EQ(measured[0]["headers"]["x-vorlune-session"], std::string(64, 'e'));
  EXPECT_EQ(measured[0]["headers"]["content-type"], "application/json");

  const auto submitted = ground_.product(kSubmissions);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].proofValid, true) << "the proof covers the exact bytes sent";
  EXPECT_EQ(submitted[0].headers.at("x-vorlune-product-namespace"), "ai");
  EXPECT_EQ(submitted[0].headers.at("accept"), "application/json");
  // The signed document holds version 1, the pass as a join object, the installation id and the
  // signer's public key with keychain assurance. Its metrics come from the local measurement with
  // app_version added and "extra" removed.
  const Json document = Json::parse(submitted[0].body);
  EXPECT_EQ(document["version"], 1);
  EXPECT_EQ(document["challenge"], joinObject(pass()));
  EXPECT_EQ(document["installation_id"], kInstallationId);
  EXPECT_EQ(document["device_key"]["public_key"], ground_.signer->publicKey());
  EXPECT_EQ(document["device_key"]["assurance"], "keychain");
  EXPECT_EQ(document["metrics"]["app_version"], "1.4.2");
  EXPECT_EQ(document["metrics"]["format_bytes"]["gguf"], 900);
  EXPECT_FALSE(document["metrics"].contains("extra"));

  // After the entry is accepted, one enrollment record is posted with the pass's period_id and the
  // native header.
  const auto recorded = ground_.service.requests(kEnrollment);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["method"], "POST");
  EXPECT_EQ(Json::parse(recorded[0]["body"].get<std::string>()), (Json{{"period_id", pass().period_id}}));
  EXPECT_EQ(recorded[0]["headers"]["x-vorlune-native"], "vorlune-native-v1");
}

TEST_F(LeagueEntryTest, ServerErrorsAreRetriedAfterThreeQuartersAndOneAndAHalfSeconds) {
  ground_.service.script(
      {{"league_metrics",
        {reply(502), reply(502),
         Json{{"status", 200},
              {"body",
               {{"unique_model_bytes", 1},
                {"reclaimable_logical_bytes", 1},
                {"reclaimed_bytes", 1},
                {"family_count", 1},
                {"artifact_count", 1},
                {"format_bytes", {{"gguf", 1}, {"safetensors", 0}, {"mlx", 0}, {"adapters", 0}, {"other", 0}}},
                {"inventory_root", std::string(64, 'b')}}}}}}});
  submit();
  // The second attempt waits on the virtual clock, so there is no answer until it is advanced.
  EXPECT_TRUE(ground_.answers.empty());
  ground_.advance(3s);
  // The attempts land at 0 ms, then 0 + 750 ms, then 750 + 1500 = 2250 ms.
  EXPECT_EQ(ground_.localHttp->times(kMetrics), (std::vector<long>{0, 750, 2250}));
  EXPECT_EQ(onlyAnswer(), (Json{true, kAccepted}));
  EXPECT_EQ(ground_.product(kSubmissions).size(), 1u);
}

TEST_F(LeagueEntryTest, MeasurementFailuresAndTheirTexts) {
  const std::string snapshot =
      "Vorlune AI could not obtain a stable local snapshot after three attempts. Nothing was submitted and your pass "
      "is still valid. Try again.";
  const std::string invalid =
      "Vorlune AI measured the library but received an invalid local result. Nothing was submitted and your pass is "
      "still valid.";
  const Json limitBody = {{"detail", "league_measurement_limit"}};
  struct Row {
    const char* name;
    Json replies;
    std::vector<long> attempts;  // virtual milliseconds
    std::string text;
  };
  // A 404 is not retried, while a 503 is tried three times. The limit code is also retried, and
  // its own text is given only after the third attempt. Invalid 200 bodies fail at once, including
  // one of 2 << 20 = 2,097,152 bytes.
  const Row rows[] = {
      {"404 fails at once",
       {reply(404)},
       {0},
       "Your local model library could not be measured (local status 404). Nothing was submitted and your pass is "
       "still valid."},
      {"503 three times", {reply(503)}, {0, 750, 2250}, snapshot},
      {"the limit code is retried, and told on the third attempt",
       {reply(503, limitBody)},
       {0, 750, 2250},
       "This library exceeds the current safe measurement limit. Nothing was submitted and your pass is still "
       "valid."},
      {"200 without mlx", {reply(200, {{"unique_model_bytes", 1}})}, {0}, invalid},
      {"200 with an array", {Json{{"status", 200}, {"body", "[]"}}}, {0}, invalid},
      {"200 over 65,536 bytes",
       {Json{{"status", 200}, {"body", "{\"pad\":\"" + std::string(65'536, ' ') + "\"}"}}},
       {0},
       invalid},
      {"a body past what is received at all",
       {Json{{"status", 200}, {"body", std::string(2 << 20, ' ')}}},
       {0},
       invalid},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LeagueGround ground;
    ground.pending = pass();
    ground.service.script({{"league_metrics", row.replies}});
    ground.client->submit({}, ground.collect());
    ground.advance(3s);
    EXPECT_EQ(ground.localHttp->times(kMetrics), row.attempts);
    EXPECT_EQ(ground.answers, (std::vector<Json>{{false, row.text}}));
    EXPECT_TRUE(ground.maker.requests().empty()) << "nothing is submitted";
    // A failed measurement leaves the pass in place, so the user can try again.
    EXPECT_EQ(ground.pending, pass()) << "the pass stays valid";
  }
}

TEST(LeagueEntry, AServiceThatDoesNotAnswerIsTriedThreeTimes) {
  LeagueGround ground;
  ground.pending = pass();
  // Port 1 on loopback takes no connection, so each attempt goes unanswered while keeping the same
  // timing.
  ground.connect("http://127.0.0.1:1", ground.localHttp, ground.productHttp);
  ground.client->submit({}, ground.collect());
  ground.advance(3s);
  EXPECT_EQ(ground.localHttp->times(kMetrics), (std::vector<long>{0, 750, 2250}));
  EXPECT_EQ(ground.answers,
            (std::vector<Json>{{false,
                                "The local measurement service did not answer after three attempts. Nothing was "
                                "submitted and your pass is still valid. Try again."}}));
}

// Every refusal costs exactly one submission even after 5 seconds of virtual time. The measurement
// is never repeated for a rejected entry, and the pass is kept.
TEST_F(LeagueEntryTest, SubmissionRefusalsAreToldAndNeverRetried) {
  const std::string unavailable =
      "The League is temporarily unavailable. Your local measurement was not published; try again shortly.";
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string text;
  };
  // A 97-character detail is skipped in favour of its code. A 200 whose body is an array is still
  // a failure that quotes status 200. A 503 with no body gives the unavailable text.
  const Row rows[] = {
      {"control: accepted", 200, kAccepted.dump(), ""},
      {"a 97-character detail beside a code", 400,
       Json{{"detail", std::string(97, 'x')}, {"code", "league_unavailable"}}.dump(), unavailable},
      {"challenge rejected", 409, R"({"detail":"league_challenge_rejected"})",
       "This one-time League pass is no longer valid. Return to the League and request a fresh pass."},
      {"proof refused", 401, R"({"error":"invalid_installation_proof"})",
       "This installation could not prove its identity to the League. Nothing was published."},
      {"503 without a body", 503, "", unavailable},
      {"200 with an array body", 200, "[1]",
       "Your League entry could not be verified (service status 200). Nothing was published."},
      {"500 with text", 500, "oops",
       "Your League entry could not be verified (service status 500). Nothing was published."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LeagueGround ground;
    ground.pending = pass();
    ground.maker.reply(kSubmissions, row.status, row.body);
    ground.client->submit({}, ground.collect());
    ground.advance(5s);
    EXPECT_EQ(ground.product(kSubmissions).size(), 1u);
    // An empty text marks the control row: success clears the pass.
    if (row.text.empty()) {
      EXPECT_EQ(ground.answers, (std::vector<Json>{{true, kAccepted}}));
      EXPECT_EQ(ground.pending, std::nullopt);
      continue;
    }
    EXPECT_EQ(ground.answers, (std::vector<Json>{{false, row.text}}));
    EXPECT_EQ(ground.pending, pass());
    EXPECT_TRUE(ground.service.requests(kEnrollment).empty()) << "no enrollment without an accepted entry";
  }
}

TEST_F(LeagueEntryTest, SignerFailureIsToldAndNothingIsSent) {
  ground_.signer->fails = true;
  submit();
  // The signer fails before anything is built, so the product service sees no request.
  EXPECT_EQ(onlyAnswer(), (Json{false, "This Mac could not create its installation security key."}));
  EXPECT_TRUE(ground_.maker.requests().empty());
}

TEST_F(LeagueEntryTest, EnrollmentRefusedThreeTimesKeepsThePass) {
  ground_.service.script({{"league_enrollment_record", reply(500)}});
  submit();
  ground_.advance(2s);
  // Enrollment retries wait 500 ms and then 1000 ms, giving 0, 500, 1500, a shorter schedule than
  // the measurement's.
  EXPECT_EQ(ground_.localHttp->times(kEnrollment), (std::vector<long>{0, 500, 1500}));
  EXPECT_EQ(
      onlyAnswer(),
      (Json{false,
            "Your League entry was accepted, but this app could not start its uptime record after three attempts."}));
  // Even though the entry was accepted, the pass is kept when enrollment fails.
  EXPECT_EQ(ground_.pending, pass());
  EXPECT_EQ(ground_.product(kSubmissions).size(), 1u) << "the submission itself is not repeated";
}

TEST_F(LeagueEntryTest, EnrollmentSucceedingOnTheThirdAttemptCompletesTheEntry) {
  ground_.service.script({{"league_enrollment_record", {reply(500), reply(503), reply(200)}}});
  submit();
  ground_.advance(2s);
  EXPECT_EQ(ground_.localHttp->times(kEnrollment), (std::vector<long>{0, 500, 1500}));
  EXPECT_EQ(onlyAnswer(), (Json{true, kAccepted}));
  EXPECT_EQ(ground_.pending, std::nullopt);
}

// A pass that arrives while an entry runs is a fresh one; the entry's success must not drop it.
TEST_F(LeagueEntryTest, SuccessClearsOnlyThePassItUsed) {
  // submit starts the entry with the current pass. The replacement below happens before settle
  // lets the entry finish.
  ground_.client->submit({}, ground_.collect());
  ground_.pending = pass("W-20261214T000000Z", 'n');  // a join link opened meanwhile
  ground_.settle();
  EXPECT_EQ(onlyAnswer(), (Json{true, kAccepted}));
  EXPECT_EQ(ground_.pending, pass("W-20261214T000000Z", 'n'));
}

// isPendingPass needs challenge_id, challenge and period_id to equal the pending pass exactly, and
// ignores extra keys. An upper-case id fails because the pass holds it lower-cased.
TEST_F(LeagueEntryTest, ThePageMustNameThePendingPassExactly) {
  const Json control = joinObject(pass());
  auto with = [&](const char* key, Json value) {
    Json changed = control;
    changed[key] = std::move(value);
    return changed;
  };
  Json missing = control;
  missing.erase("challenge");
  struct Row {
    const char* name;
    Json join;
    bool accepted;
  };
  const Row rows[] = {
      {"control", control, true},
      {"extra key ignored", with("campaign", "x"), true},
      {"identifier in upper case", with("challenge_id", "0B9F2A3C-4D5E-4F60-8A7B-1C2D3E4F5A6B"), false},
      {"another period", with("period_id", "D-20261214T000000Z"), false},
      {"challenge missing", missing, false},
      {"period a number", with("period_id", 1), false},
      {"not an object", Json::array(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ground_.client->isPendingPass(row.join), row.accepted);
  }
  EXPECT_EQ(ground_.client->pendingJoinPayload(), control);
  EXPECT_EQ(ground_.client->pendingJoinPayload(), control) << "reading does not clear";
  // Once the pass is gone, every join is refused and the payload reads as null.
  ground_.pending.reset();
  EXPECT_FALSE(ground_.client->isPendingPass(control));
  EXPECT_EQ(ground_.client->pendingJoinPayload(), nullptr);
}

}  // namespace
}  // namespace vorlune::testing

namespace vorlune::testing {
namespace {

// Requests that carry the session token or an installation proof stay with the host they were
// meant for: a redirect is an answer, not a new destination.
TEST(LeagueEntry, RedirectsAreNotFollowed) {
  LeagueGround ground;
  ground.pending = pass();
  // Both clients answer every request with a redirect to another host. The measurement text below
  // reports it as local status 302.
  auto redirecting = std::make_shared<platform::FakeHttpClient>([](const platform::HttpRequest&) {
    platform::FakeHttpClient::Reply reply;
    reply.redirectTo = "http://127.0.0.2:9/elsewhere";
    return reply;
  });
  ground.connect("http://127.0.0.1:1", redirecting, redirecting);
  ground.client->submit({}, ground.collect());
  ground.advance(3s);
  EXPECT_EQ(ground.answers, (std::vector<Json>{{false,
                                                "Your local model library could not be measured (local status 302). "
                                                "Nothing was submitted and your pass is still valid."}}));
  const auto sent = redirecting->requests();
  // Only one request was made: the 302 is not retried and the redirect target is never contacted.
  ASSERT_EQ(sent.size(), 1u);
  // That single request went to the host it was addressed to.
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:1/api/v1/league/metrics");
}

}  // namespace
}  // namespace vorlune::testing
