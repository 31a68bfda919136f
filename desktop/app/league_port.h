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

inline std::shared_ptr<league::LeagueClient> makeLeagueClient(service::ServiceController& service,
                                                              MakerServices services, std::string appVersion,
                                                              std::shared_ptr<platform::HttpClient> localHttp,
                                                              platform::SerialQueue& main, PendingPassAccess pass) {
  // Never destroyed: a measurement or heartbeat still running at quit is abandoned rather than
  // holding the quit for its time-out.
  static auto* const entryQueue = new platform::ThreadQueue("app.vorlune.local.league-entry");
  static auto* const heartbeatQueue = new platform::ThreadQueue("app.vorlune.local.league-heartbeat");
  auto productHttp = std::make_shared<platform::CurlHttpClient>(platform::CurlHttpClient::Options{services.caFile});
  league::LeagueSetup setup{
      std::move(services),
      std::move(appVersion),
      [&service]() -> std::optional<league::LocalService> {
        auto baseURL = service.baseURL();
        if (!baseURL) return std::nullopt;
        return league::LocalService{*baseURL, service.token()};
      },
      [&service] { return service.installationID(); },
      std::move(pass.get),
      std::move(pass.set),
      [] { return platform::newUuid().value_or("00000000-0000-4000-8000-000000000000"); },
  };
  return league::LeagueClient::create(
      std::move(setup), {std::move(localHttp), std::move(productHttp), std::make_shared<ServiceSigner>(service)},
      {main, *entryQueue, *heartbeatQueue});
}

}  // namespace vorlune::desktop::app
