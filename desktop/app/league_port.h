#pragma once
// The League client on the application's ground: the desktop service's session and device signer
// (read at each use, since they exist only once the service has started), the product service,
// and two queues of its own, one for entries (a measurement may take hours) and one for heartbeats.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/league/league_client.h"
#include "desktop/service/service_controller.h"
#include "platform/process/launcher.h"
#include "platform/queue/thread_queue.h"
#include "platform/random/random.h"

namespace vorlune::desktop::app {

class ServiceSigner final : public league::InstallationSigner {
 public:
  explicit ServiceSigner(service::ServiceController& service) : service_(service) {}
  Result<DeviceKeyRegistration, SignerFailure> deviceKeyRegistration() override {
    return signer().deviceKeyRegistration();
  }
  Result<ProofHeaders, SignerFailure> installationProofHeaders(std::string_view path, std::string_view body) override {
    return signer().installationProofHeaders(path, body);
  }

 private:
  DeviceSigner signer() const {
    return DeviceSigner(platform::posixLauncher(), service_.deviceSigner(), service_.installationID());
  }
  service::ServiceController& service_;
};

// The window's pending pass, touched on the main queue only.
struct PendingPassAccess {
  std::function<std::optional<league::LeagueJoin>()> get;
  std::function<void(std::optional<league::LeagueJoin>)> set;
};

// The League client with what it needs beside it: its own transports to the desktop service and
// the product service, and its two queues. Its owner stops the timer, cancels the transfers and
// drains the queues at quit.
class LeagueHome {
 public:
  LeagueHome(service::ServiceController& service, MakerServices services, std::string appVersion,
             platform::SerialQueue& main, PendingPassAccess pass)
      : productHttp_(std::make_shared<platform::CurlHttpClient>(platform::CurlHttpClient::Options{services.caFile})),
        client_(league::LeagueClient::create(
            setupFor(service, std::move(services), std::move(appVersion), std::move(pass)),
            {localHttp_, productHttp_, std::make_shared<ServiceSigner>(service)}, {main, entries_, heartbeats_})) {}
  LeagueHome(const LeagueHome&) = delete;
  LeagueHome& operator=(const LeagueHome&) = delete;

  const std::shared_ptr<league::LeagueClient>& client() const { return client_; }
  void stopTimer() { client_->stopHeartbeatTimer(); }
  // An entry or heartbeat in flight ends at once and answers its failure; nothing is retried.
  void cancel() {
    localHttp_->cancelAll();
    productHttp_->cancelAll();
  }
  void drain() {
    entries_.drain();
    heartbeats_.drain();
  }

 private:
  static league::LeagueSetup setupFor(service::ServiceController& service, MakerServices services,
                                      std::string appVersion, PendingPassAccess pass) {
    return {std::move(services),
            std::move(appVersion),
            [&service]() -> std::optional<league::LocalService> {
              auto baseURL = service.baseURL();
              if (!baseURL) return std::nullopt;
              return league::LocalService{*baseURL, service.token()};
            },
            [&service] { return service.installationID(); },
            std::move(pass.get),
            std::move(pass.set),
            [] { return platform::newUuid().value_or("00000000-0000-4000-8000-000000000000"); }};
  }

  // Transports before the queues whose tasks use them, so a running task ends first.
  std::shared_ptr<platform::CurlHttpClient> localHttp_ = std::make_shared<platform::CurlHttpClient>();
  std::shared_ptr<platform::CurlHttpClient> productHttp_;
  platform::ThreadQueue entries_{"app.vorlune.local.league-entry"};
  platform::ThreadQueue heartbeats_{"app.vorlune.local.league-heartbeat"};
  std::shared_ptr<league::LeagueClient> client_;
};

}  // namespace vorlune::desktop::app
