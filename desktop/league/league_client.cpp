/*
 * Runs League entries and heartbeats against the desktop service and the product service. An entry
 * starts on the main queue and measures on the entry queue: it POSTs the challenge and selection
 * tokens to the desktop service, turns the reply into metrics, submits them signed to the product
 * service, and then records the period locally. A successful entry finishes on the main queue,
 * while failures are answered from the entry queue. A heartbeat checks the local enrollment and
 * swarm state, sends a signed heartbeat, copies the returned progress into the local record, and
 * may start an automatic entry from the reply's offer.
 */
#include "desktop/league/league_client.h"

#include <cstring>

#include "desktop/league/league_answers.h"

namespace vorlune::desktop::league {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The desktop-service paths have no leading slash because joined and localNativeRequest add one.
// The product paths keep theirs because signedProductRequest strips it for the URL but signs the
// full path.
constexpr std::string_view kMetricsPath = "api/v1/league/metrics";
constexpr std::string_view kEnrollmentPath = "api/v1/native/league-enrollment";
constexpr std::string_view kSwarmStatusPath = "api/v1/swarm/status";
constexpr std::string_view kSubmissionPath = "/v1/league/submissions";
constexpr std::string_view kHeartbeatPath = "/v1/league/heartbeats";

// 21,600 s is six hours, because a measurement may run that long.
constexpr std::chrono::milliseconds kMeasurementTimeout = 21'600s;
constexpr std::chrono::milliseconds kSubmissionTimeout = 20s;
constexpr std::chrono::milliseconds kEnrollmentTimeout = 40s;
constexpr std::chrono::milliseconds kLocalTimeout = 10s;
constexpr std::chrono::milliseconds kHeartbeatTimeout = 15s;
// The retry delay grows with the attempt: 750 ms after the first attempt and 1,500 ms after the
// second. With kMaxAttempts at 3, there is no fourth attempt.
constexpr platform::Duration kMeasurementRetryStep = 750ms;
// Enrollment retries wait 500 ms after the first attempt and 1,000 ms after the second.
constexpr platform::Duration kEnrollmentRetryStep = 500ms;
constexpr platform::Duration kFirstHeartbeat = 15s;
constexpr platform::Duration kHeartbeatInterval = 240s;
constexpr int kMaxAttempts = 3;
// What a reply may carry at all; only bodies within kMaxParsedBody are ever parsed.
constexpr std::uint64_t kMaxTransferBytes = 1 << 20;

// The progress keys copied into the enrollment record, in this order, and their names there.
constexpr std::pair<const char*, const char*> kProgressKeys[] = {
    {"last_entry_period_id", "period_id"},
    {"current_period_id", "current_period_id"},
    {"last_entry_at", "last_verified_entry_at"},
    {"revoked_at", "revoked_at"},
    {"winner_excluded_at", "winner_excluded_at"},
    {"verified_network_seconds", "verified_network_seconds"},
    {"active", "active"},
};

// One request and how it ended. A body over the transfer cap is an answer whose status is unknown.
struct Outcome {
  platform::HttpStatus transport = platform::HttpStatus::ok;
  platform::HttpResponse response;

  // An oversized body is not counted as answered, so its status and body are never read as a
  // reply.
  bool answered() const { return transport == platform::HttpStatus::ok; }
  bool oversized() const { return transport == platform::HttpStatus::tooLarge; }
  // The application is quitting: nothing is tried again.
  bool cancelled() const { return transport == platform::HttpStatus::cancelled; }
  bool ok200() const { return answered() && response.status == 200; }
  // Without a response this is none, so leagueFailureCode yields none and the failure text is
  // chosen from the status alone.
  std::optional<std::string> body() const { return answered() ? std::optional(response.body) : std::nullopt; }
};

Outcome exchange(platform::HttpClient& http, platform::HttpRequest request) {
  // Every exchange caps the transfer and refuses redirects, whichever service it targets.
  request.maxBodyBytes = kMaxTransferBytes;
  request.followRedirects = false;
  Outcome outcome;
  outcome.transport = http.perform(request, outcome.response);
  return outcome;
}

bool isTrue(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::string joined(const std::string& base, std::string_view path) {
  return (base.ends_with('/') ? base : base + "/") + std::string(path);
}

Json statusPayload(std::string_view status) { return Json{{"status", std::string(status)}}; }

}  // namespace

std::string describe(const SignerFailure& failure) {
  if (const auto* host = std::get_if<HostError>(&failure)) return description(*host);
  const auto& system = std::get<SystemError>(failure);
  // A system failure reads as its operation, a colon and the C library's text for its error
  // number.
  return system.operation + ": " + std::strerror(system.code);
}

std::shared_ptr<LeagueClient> LeagueClient::create(LeagueSetup setup, LeagueConnections connections,
                                                   LeagueQueues queues) {
  // Uses new because the constructor is private. The client must live in a shared_ptr for
  // weak_from_this and shared_from_this to work.
  return std::shared_ptr<LeagueClient>(new LeagueClient(std::move(setup), std::move(connections), queues));
}

LeagueClient::LeagueClient(LeagueSetup setup, LeagueConnections connections, LeagueQueues queues)
    : setup_(std::move(setup)), connections_(std::move(connections)), queues_(queues) {}

// ---- the page's requests (main queue)

Json LeagueClient::pendingJoinPayload() const { return joinPayload(setup_.pendingPass()); }

bool LeagueClient::isPendingPass(const Json& join) const {
  const auto pending = setup_.pendingPass();
  if (!pending || !join.is_object()) return false;
  const Json expected = joinObject(*pending);
  for (const auto& [key, value] : expected.items()) {
    const auto found = join.find(key);
    // Each key of the pending pass must be present in `join` as an equal string. Extra keys in
    // `join` are ignored, and a non-string value fails the match.
    if (found == join.end() || !found->is_string() || *found != value) return false;
  }
  return true;
}

void LeagueClient::submit(std::vector<std::string> selectionTokens, Answer answer) {
  auto pending = setup_.pendingPass();
  if (!pending) return;  // the bridge checked it a moment ago on this queue
  // Page entries carry an empty identifier; only automatic entries get one.
  measureLeague({"", std::move(*pending), std::move(selectionTokens), std::move(answer)}, 1);
}

// ---- an entry: measurement, submission, enrollment (entry queue)

void LeagueClient::measureLeague(Entry entry, int attempt) {
  std::weak_ptr<LeagueClient> weak = weak_from_this();
  // The entry is moved into the task, and the task does nothing once the client is gone.
  queues_.entry.post([weak, entry = std::move(entry), attempt] {
    if (auto self = weak.lock()) self->runMeasurement(entry, attempt);
  });
}

void LeagueClient::runMeasurement(const Entry& entry, int attempt) {
  Outcome outcome;
  // Without a ready desktop service, the case is treated as a connection failure, so it is retried
  // like one.
  if (auto service = setup_.localService()) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = joined(service->baseURL, kMetricsPath);
    request.timeout = kMeasurementTimeout;
    request.headers = {{"Content-Type", "application/json"}, {"X-Vorlune-Session", service->token}};
    request.body = Json{{"challenge_id", entry.join.challenge_id}, {"selection_tokens", entry.selectionTokens}}.dump();
    outcome = exchange(*connections_.local, std::move(request));
  } else {
    outcome.transport = platform::HttpStatus::couldNotConnect;
  }
  // An oversized reply takes this branch instead of the retry path. Its body is not parsed, so it
  // ends as an invalid local result.
  if (outcome.ok200() || outcome.oversized()) {
    std::optional<Json> metrics;
    if (auto measurement = parseReplyObject(outcome.response.body); outcome.ok200() && measurement) {
      metrics = leagueMetrics(*measurement, setup_.appVersion);
    }
    if (!metrics) return entry.answer(false, invalidLocalResultText());
    return submitLeagueMetrics(entry, *metrics);
  }
  const long status = outcome.answered() ? outcome.response.status : 0;
  // Only server errors and requests without a response are retried, and never a cancelled one; a
  // 4xx fails at once. Trace: attempt 1 gets 503 and waits 750 ms, attempt 2 times out and waits
  // 1,500 ms, and attempt 3 fails, so the failure text is sent.
  if (attempt < kMaxAttempts && !outcome.cancelled() && (status >= 500 || !outcome.answered())) {
    std::weak_ptr<LeagueClient> weak = weak_from_this();
    // The entry is copied into the delayed task, since the caller's reference does not outlive
    // this call.
    queues_.entry.postAfter(attempt * kMeasurementRetryStep, [weak, entry, attempt] {
      if (auto self = weak.lock()) self->runMeasurement(entry, attempt + 1);
    });
    return;
  }
  entry.answer(false, measurementFailureText({outcome.answered(), status, leagueFailureCode(outcome.body())}));
}

// The request to the product service with the document as its body and the proof of that body.
Result<platform::HttpRequest, std::string> LeagueClient::signedProductRequest(std::string_view path,
                                                                              const Json& document,
                                                                              std::chrono::milliseconds timeout) {
  std::string body;
  try {
    // Serialization can throw. Its message becomes the failure text instead of a request.
    body = document.dump();
  } catch (const Json::exception& error) {
    return std::string(error.what());
  }
  platform::HttpRequest request =
      productServiceRequest(setup_.services, setup_.services.productServiceUrl(path.substr(1)));
  request.method = "POST";
  request.timeout = timeout;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  // The proof covers exactly this serialized body, which is why the same string is moved in
  // unchanged below.
  auto proof = connections_.signer->installationProofHeaders(path, body);
  if (!proof) return describe(proof.error());
  for (auto& header : proof->headers()) request.headers.push_back(std::move(header));
  request.body = std::move(body);
  return request;
}

void LeagueClient::submitLeagueMetrics(const Entry& entry, const Json& metrics) {
  auto registration = connections_.signer->deviceKeyRegistration();
  // Without a device key registration nothing is sent; the signer failure is the answer.
  if (!registration) return entry.answer(false, describe(registration.error()));
  const Json document = {
      {"version", 1},
      {"challenge", joinObject(entry.join)},
      {"installation_id", setup_.installationId()},
      {"device_key",
       {{"public_key", registration->publicKey},
        {"fingerprint", registration->fingerprint},
        {"assurance", std::string(formats::assuranceWord(registration->assurance))}}},
      {"metrics", metrics},
  };
  auto request = signedProductRequest(kSubmissionPath, document, kSubmissionTimeout);
  if (!request) return entry.answer(false, request.error());
  // Sent once: a submission is never retried.
  const Outcome outcome = exchange(*connections_.product, std::move(*request));
  if (outcome.ok200()) {
    // A 200 whose body is not a JSON object falls through to the failure text with status 200.
    if (auto reply = parseReplyObject(outcome.response.body)) return submissionAccepted(entry, std::move(*reply));
  }
  const long status = outcome.answered() ? outcome.response.status : 0;
  entry.answer(false, submissionFailureText({outcome.answered(), status, leagueFailureCode(outcome.body())}));
}

void LeagueClient::submissionAccepted(const Entry& entry, Json reply) {
  std::weak_ptr<LeagueClient> weak = weak_from_this();
  // This runs on the entry queue, where the enrollment record is written. The completion hops to
  // the main queue because finishEntry touches the pending pass.
  markLeagueEnrollment(entry.join.period_id, 1,
                       [weak, entry, reply = std::move(reply), main = &queues_.main](bool recorded) mutable {
                         main->post([weak, entry, recorded, reply = std::move(reply)]() mutable {
                           if (auto self = weak.lock()) self->finishEntry(entry, recorded, std::move(reply));
                         });
                       });
}

void LeagueClient::markLeagueEnrollment(std::string periodId, int attempt, std::function<void(bool)> completion) {
  Outcome outcome;
  if (auto service = setup_.localService()) {
    platform::HttpRequest request = localNativeRequest(service->baseURL, service->token, kEnrollmentPath, "POST");
    request.timeout = kEnrollmentTimeout;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = Json{{"period_id", periodId}}.dump();
    outcome = exchange(*connections_.local, std::move(request));
  }
  // Without a desktop service, no request is sent, so the outcome depends on the default response.
  // Any non-200 is retried until kMaxAttempts.
  if (outcome.ok200()) return completion(true);
  if (attempt >= kMaxAttempts || outcome.cancelled()) return completion(false);
  // The retry holds the client, so that an accepted entry gets its record even if the window goes.
  queues_.entry.postAfter(attempt * kEnrollmentRetryStep, [self = shared_from_this(), periodId = std::move(periodId),
                                                           attempt, completion = std::move(completion)]() mutable {
    self->markLeagueEnrollment(std::move(periodId), attempt + 1, std::move(completion));
  });
}

// Main queue. The pending pass goes only when it is still the one this entry used: a join link or
// an automatic offer that arrived meanwhile is a fresh pass and stays.
void LeagueClient::finishEntry(const Entry& entry, bool recorded, Json reply) {
  // Even though the product service accepted the submission, an unrecorded enrollment is reported
  // as a failure.
  if (!recorded) return entry.answer(false, uptimeRecordFailedText());
  // The comparison covers all three fields of the pass.
  if (setup_.pendingPass() == entry.join) setup_.setPendingPass(std::nullopt);
  entry.answer(true, std::move(reply));
}

// ---- heartbeats (heartbeat queue)

void LeagueClient::heartbeat(Answer answer) {
  std::weak_ptr<LeagueClient> weak = weak_from_this();
  queues_.heartbeat.post([weak, answer = std::move(answer)] {
    if (auto self = weak.lock()) self->runHeartbeat(answer);
  });
}

bool LeagueClient::enrollmentActive(const LocalService& service) {
  const Outcome outcome =
      exchange(*connections_.local, localNativeRequest(service.baseURL, service.token, kEnrollmentPath, "GET"));
  if (!outcome.ok200()) return false;
  const auto enrollment = parseReplyObject(outcome.response.body);
  // Both flags must be JSON true; a missing flag or a non-boolean value counts as inactive.
  return enrollment && isTrue(*enrollment, "enrolled") && isTrue(*enrollment, "active");
}

bool LeagueClient::swarmPeerOnline(const LocalService& service) {
  platform::HttpRequest request;
  request.url = joined(service.baseURL, kSwarmStatusPath);
  request.timeout = kLocalTimeout;
  request.headers = {{"X-Vorlune-Session", service.token}};
  const Outcome outcome = exchange(*connections_.local, std::move(request));
  if (!outcome.ok200()) return false;
  const auto status = parseReplyObject(outcome.response.body);
  if (!status || !isTrue(*status, "available") || !isTrue(*status, "peer_listener_active")) return false;
  const auto state = status->find("state");
  // A missing or non-string state compares unequal to both words, so the peer is not online.
  return state != status->end() && (*state == "ready" || *state == "degraded");
}

void LeagueClient::runHeartbeat(const Answer& answer) {
  const auto service = setup_.localService();
  // With no service or no active enrollment, the answer is a success and the product service is
  // not contacted.
  if (!service || !enrollmentActive(*service)) return answer(true, statusPayload("enrollment-inactive"));
  const bool online = swarmPeerOnline(*service);
  // An online peer sends version 2 with the listener flag; otherwise version 1 carries only the
  // installation.
  Json document = {{"version", online ? 2 : 1}, {"installation_id", setup_.installationId()}};
  if (online) document["peer_listener_active"] = true;
  auto request = signedProductRequest(kHeartbeatPath, document, kHeartbeatTimeout);
  if (!request) return answer(false, request.error());
  const Outcome outcome = exchange(*connections_.product, std::move(*request));
  // Any non-200 reply fails the heartbeat. A 200 with an unparsable body still succeeds, but
  // nothing is synced.
  if (!outcome.ok200()) return answer(false, uptimeNotVerifiedText());
  if (const auto reply = parseReplyObject(outcome.response.body)) {
    syncLeagueEnrollment(*reply);
    // Automatic entries start only while the swarm peer is online.
    if (online) startAutomaticLeagueEntry(*reply);
  }
  answer(true, statusPayload(online ? "peer-online" : "peer-inactive"));
}

// The progress goes to the desktop service as it came, without waiting for its answer.
void LeagueClient::syncLeagueEnrollment(const Json& reply) {
  const auto progress = reply.find("progress");
  if (progress == reply.end() || !progress->is_object()) return;
  Json record = Json::object();
  for (const auto& [from, to] : kProgressKeys) {
    const auto value = progress->find(from);
    // Null values are skipped and keys are renamed. For example,
    // {"last_entry_period_id":"D-20260101T000000Z","revoked_at":null,"active":true} becomes
    // {"period_id":"D-20260101T000000Z","active":true}.
    if (value != progress->end() && !value->is_null()) record[to] = *value;
  }
  const auto service = setup_.localService();
  // An empty record sends nothing.
  if (record.empty() || !service) return;
  platform::HttpRequest request = localNativeRequest(service->baseURL, service->token, kEnrollmentPath, "POST");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = record.dump();
  // The request is queued behind the current heartbeat and keeps only the HTTP client alive, not
  // the League client; its result is ignored.
  queues_.heartbeat.post([http = connections_.local, request = std::move(request)] { exchange(*http, request); });
}

void LeagueClient::startAutomaticLeagueEntry(const Json& reply) {
  const auto progress = reply.find("progress");
  if (progress == reply.end() || !progress->is_object()) return;
  const auto offer = progress->find("automatic_entry");
  if (offer == progress->end()) return;
  auto pass = offeredPass(*offer);
  // An offer with any missing or malformed field starts nothing.
  if (!pass) return;
  std::weak_ptr<LeagueClient> weak = weak_from_this();
  // The guard and the pending pass are main-queue state, so the offer continues there.
  queues_.main.post([weak, pass = std::move(*pass)] {
    if (auto self = weak.lock()) self->beginAutomaticEntry(pass);
  });
}

// Main queue.
void LeagueClient::beginAutomaticEntry(const LeagueJoin& offer) {
  // A repeated offer for the period already running is ignored, but an offer for a different
  // period proceeds.
  if (automaticLeaguePeriod_ == offer.period_id) return;  // an entry for this period is under way
  automaticLeaguePeriod_ = offer.period_id;
  // The offer replaces whatever pending pass the page had.
  setup_.setPendingPass(offer);
  // The prefix and a fresh UUID keep automatic identifiers apart from the empty identifier of page
  // entries.
  std::string identifier = std::string(kAutomaticEntryPrefix) + setup_.newIdentifier();
  automaticEntries_[identifier] = offer.period_id;
  std::weak_ptr<LeagueClient> weak = weak_from_this();
  // The outcome is ignored; the only effect is releasing the guard on the main queue.
  Answer ended = [weak, identifier, main = &queues_.main](bool, Json) {
    main->post([weak, identifier] {
      if (auto self = weak.lock()) self->automaticEntryEnded(identifier);
    });
  };
  // An automatic entry measures with no selection tokens.
  measureLeague({identifier, offer, {}, std::move(ended)}, 1);
}

// Main queue. Only the entry that holds the guard releases it: while period A's entry runs, an
// offer for B takes the guard over, and A's end must not release B's.
void LeagueClient::automaticEntryEnded(const std::string& identifier) {
  const auto found = automaticEntries_.find(identifier);
  // An unknown or already released identifier does nothing.
  if (found == automaticEntries_.end()) return;
  if (automaticLeaguePeriod_ == found->second) automaticLeaguePeriod_.reset();
  automaticEntries_.erase(found);
}

// ---- the heartbeat timer (heartbeat queue)

void LeagueClient::startHeartbeatTimer() {
  // exchange returns the previous value, so only the first call schedules the first fire.
  if (timerStarted_.exchange(true)) return;
  std::weak_ptr<LeagueClient> weak = weak_from_this();
  queues_.heartbeat.postAfter(kFirstHeartbeat, [weak] {
    if (auto self = weak.lock()) self->fireTimer();
  });
}

// The next fire is planned before this heartbeat runs, so a slow heartbeat does not shift the beat.
void LeagueClient::fireTimer() {
  // A stop takes effect at the next fire; a fire already scheduled still runs up to this check.
  if (timerStopped_) return;
  std::weak_ptr<LeagueClient> weak = weak_from_this();
  queues_.heartbeat.postAfter(kHeartbeatInterval, [weak] {
    if (auto self = weak.lock()) self->fireTimer();
  });
  // Nobody waits for the timer's heartbeats: their answers are dropped.
  runHeartbeat([](bool, Json) {});
}

}  // namespace vorlune::desktop::league
