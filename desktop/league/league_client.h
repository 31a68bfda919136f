#pragma once
// The League client: entries (measure with the desktop service, check, submit signed to the product
// service, record the enrollment), heartbeats on a timer and on request, the copy of the League
// progress into the desktop service's enrollment record, and automatic entries offered in
// heartbeat replies.
//
// The pending pass and the automatic entry's period are read and written on the main queue only.
// Entries run on the entry queue (a measurement may take hours), heartbeats and their timer on the
// heartbeat queue; both block there for the network and the device signer. Every step holds the
// client weakly and does nothing once it is gone, except an enrollment retry, which keeps it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/result.h"
#include "desktop/device_signer.h"
#include "desktop/league/league_join.h"
#include "desktop/maker_services.h"
#include "platform/http/http_client.h"
#include "platform/queue/serial_queue.h"

namespace vorlune::desktop::league {

inline constexpr std::string_view kAutomaticEntryPrefix = "automatic-league-";

// Settles one request: success with a payload, or failure with a user text. Callable from any queue.
using Answer = std::function<void(bool success, json::Json payload)>;

// The private desktop service once it is ready.
struct LocalService {
  std::string baseURL;  // "http://127.0.0.1:PORT"
  std::string token;    // X-Vorlune-Session
};

// The device signer as the League uses it; each call blocks while the signer runs.
class InstallationSigner {
 public:
  virtual ~InstallationSigner() = default;
  virtual Result<DeviceKeyRegistration, SignerFailure> deviceKeyRegistration() = 0;
  virtual Result<ProofHeaders, SignerFailure> installationProofHeaders(std::string_view path,
                                                                       std::string_view body) = 0;
};

// A signer failure as the page reads it.
std::string describe(const SignerFailure& failure);

struct LeagueSetup {
  MakerServices services;
  std::string appVersion;  // the bundle's short version, "0.0.0" when it has none
  std::function<std::optional<LocalService>()> localService;
  std::function<std::string()> installationId;
  // The desktop controller's pending pass (main queue only).
  std::function<std::optional<LeagueJoin>()> pendingPass;
  std::function<void(std::optional<LeagueJoin>)> setPendingPass;
  // A new random UUID in lower case.
  std::function<std::string()> newIdentifier;
};

struct LeagueQueues {
  platform::SerialQueue& main;
  platform::SerialQueue& entry;
  platform::SerialQueue& heartbeat;
};

struct LeagueConnections {
  std::shared_ptr<platform::HttpClient> local;    // the desktop service
  std::shared_ptr<platform::HttpClient> product;  // the product service
  std::shared_ptr<InstallationSigner> signer;
};

class LeagueClient : public std::enable_shared_from_this<LeagueClient> {
 public:
  static std::shared_ptr<LeagueClient> create(LeagueSetup setup, LeagueConnections connections, LeagueQueues queues);

  // Main queue: the page's requests.
  json::Json pendingJoinPayload() const;
  bool isPendingPass(const json::Json& join) const;
  // Measures and submits with the pending pass; `tokens` already checked by the bridge.
  void submit(std::vector<std::string> selectionTokens, Answer answer);
  void heartbeat(Answer answer);
  // An automatic entry ended (main queue): its period stops guarding, unless a later offer has
  // taken the guard over.
  void automaticEntryEnded(const std::string& identifier);
  std::optional<std::string> automaticLeaguePeriod() const { return automaticLeaguePeriod_; }

  // The first heartbeat 15 s from now, then one every 240 s; later calls do nothing.
  void startHeartbeatTimer();
  // No timer fires after this.
  void stopHeartbeatTimer() { timerStopped_ = true; }

 private:
  struct Entry {
    std::string identifier;
    LeagueJoin join;
    std::vector<std::string> selectionTokens;
    Answer answer;
  };

  LeagueClient(LeagueSetup setup, LeagueConnections connections, LeagueQueues queues);
  void measureLeague(Entry entry, int attempt);
  void runMeasurement(const Entry& entry, int attempt);
  void submitLeagueMetrics(const Entry& entry, const json::Json& metrics);
  Result<platform::HttpRequest, std::string> signedProductRequest(std::string_view path, const json::Json& document,
                                                                  std::chrono::milliseconds timeout);
  void submissionAccepted(const Entry& entry, json::Json reply);
  void markLeagueEnrollment(std::string periodId, int attempt, std::function<void(bool)> completion);
  void finishEntry(const Entry& entry, bool recorded, json::Json reply);

  void runHeartbeat(const Answer& answer);
  bool enrollmentActive(const LocalService& service);
  bool swarmPeerOnline(const LocalService& service);
  void syncLeagueEnrollment(const json::Json& reply);
  void startAutomaticLeagueEntry(const json::Json& reply);
  void beginAutomaticEntry(const LeagueJoin& offer);
  void fireTimer();

  LeagueSetup setup_;
  LeagueConnections connections_;
  LeagueQueues queues_;
  // Main queue only.
  std::optional<std::string> automaticLeaguePeriod_;
  std::map<std::string, std::string> automaticEntries_;  // identifier to period, while under way
  std::atomic<bool> timerStarted_ = false;
  std::atomic<bool> timerStopped_ = false;
};

}  // namespace vorlune::desktop::league
