#pragma once
// The League client's test ground: the stand-in desktop service started as its own program, the
// stand-in product service over HTTPS, a signer with a key of the test's own (the stand-in checks
// its proofs), and three manual queues on one virtual clock.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "desktop/league/league_client.h"
#include "platform/http/http_client.h"
#include "platform/process/launcher.h"
#include "platform/queue/manual_queue.h"
#include "tests/maker-services/maker_stand_in.h"

namespace vorlune::testing {

using json::Json;

// The stand-in desktop service, copied into a private folder with its script.
class ServiceStandIn {
 public:
  explicit ServiceStandIn(Json script = Json::object());
  ~ServiceStandIn();
  // Rewritten between steps: the League routes read it at every request.
  void script(const Json& script);
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The League requests it received, in order, each {method, target, headers, body}.
  std::vector<Json> requests(const std::string& target) const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<platform::Child> child_;
  int port_ = 0;
};

// Signs with a P-256 key made for the test, the way the device signer does.
class TestSigner final : public desktop::league::InstallationSigner {
 public:
  explicit TestSigner(std::string installationId);
  ~TestSigner() override;
  const std::string& publicKey() const { return publicKey_; }
  Result<desktop::DeviceKeyRegistration, desktop::SignerFailure> deviceKeyRegistration() override;
  Result<desktop::ProofHeaders, desktop::SignerFailure> installationProofHeaders(std::string_view path,
                                                                                 std::string_view body) override;
  bool fails = false;  // every call fails as a signer that rejected the request

 private:
  void* key_ = nullptr;  // EVP_PKEY
  std::string installationId_;
  std::string publicKey_;
};

// Passes requests on and notes the virtual time each one was sent.
class TimedHttp final : public platform::HttpClient {
 public:
  TimedHttp(std::shared_ptr<platform::HttpClient> inner, const platform::Clock& clock)
      : inner_(std::move(inner)), clock_(clock), origin_(clock.now()) {}
  platform::HttpStatus perform(const platform::HttpRequest& request, platform::HttpResponse& response) override;
  platform::HttpStatus download(const platform::HttpRequest&, const std::filesystem::path&,
                                platform::HttpResponse&) override {
    return platform::HttpStatus::invalidRequest;
  }
  void cancelAll() override { inner_->cancelAll(); }
  // Milliseconds on the virtual clock since this client was made, of each request whose URL ends with `suffix`.
  std::vector<long> times(const std::string& suffix) const;

 private:
  std::shared_ptr<platform::HttpClient> inner_;
  const platform::Clock& clock_;
  platform::TimePoint origin_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, long>> sent_;
};

inline const std::string kInstallationId = "0f8e7d6c-5b4a-4392-8190-a1b2c3d4e5f6";

// The League's paths on the desktop service and the product service.
inline constexpr const char* kMetrics = "/api/v1/league/metrics";
inline constexpr const char* kEnrollment = "/api/v1/native/league-enrollment";
inline constexpr const char* kSubmissions = "/v1/league/submissions";
inline constexpr const char* kHeartbeats = "/v1/league/heartbeats";

// One scripted answer of a stand-in: its status and JSON body.
inline Json reply(int status, Json body = Json::object()) { return {{"status", status}, {"body", std::move(body)}}; }

// A pass of the given period, its identifier in lower case.
desktop::league::LeagueJoin pass(const std::string& period = "D-20261213T000000Z", char fill = 'c');

// The client on the stand-ins with its queues; answers are collected in order.
class LeagueGround {
 public:
  explicit LeagueGround(Json serviceScript = Json::object());
  ~LeagueGround();

  platform::ManualClock clock;
  platform::ManualQueue main{clock};
  platform::ManualQueue entry{clock};
  platform::ManualQueue heartbeats{clock};
  ServiceStandIn service;
  MakerStandIn maker;
  std::shared_ptr<TestSigner> signer = std::make_shared<TestSigner>(kInstallationId);
  std::shared_ptr<TimedHttp> localHttp;
  std::shared_ptr<TimedHttp> productHttp;
  std::optional<desktop::league::LeagueJoin> pending;
  std::shared_ptr<desktop::league::LeagueClient> client;
  std::vector<Json> answers;  // [success, payload]

  desktop::league::Answer collect() {
    return [this](bool success, Json payload) { answers.push_back(Json{success, std::move(payload)}); };
  }
  // Runs every task that is due on the three queues, until none is left.
  void settle();
  // Moves the clock on in 10 ms steps, settling at each.
  void advance(platform::Duration by);
  // The requests the product service received for `path`.
  std::vector<MakerRequest> product(const std::string& path) const;
  // Replaces the client by one that reaches the desktop service at `serviceURL` through `local`
  // and the product service through `product`.
  void connect(const std::string& serviceURL, std::shared_ptr<platform::HttpClient> local,
               std::shared_ptr<platform::HttpClient> product);
};

}  // namespace vorlune::testing
