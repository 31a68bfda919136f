#include "desktop/app/update_port.h"

#include <unistd.h>

#include "desktop/state.h"
#include "desktop/update/update_ports.h"
#include "platform/queue/thread_queue.h"

namespace vorlune::desktop::app {
namespace {

// What stays for the rest of the process (see makeUpdatePort).
struct UpdateClientHome {
  UpdateClientHome(const MakerServices& services, std::shared_ptr<telemetry::Telemetry> telemetry)
      : http({services.caFile}), network("app.vorlune.local.updates"), sink(std::move(telemetry)) {}
  platform::CurlHttpClient http;
  platform::ThreadQueue network;
  update::TelemetryUpdateSink sink;
  std::shared_ptr<update::UpdateClient> client;
};

Result<std::filesystem::path, HostError> stateFolder() {
  auto state = desktop::currentStateDirectory();
  if (!state) return HostError::updateService(state.error());
  return std::filesystem::path(state->path());
}

}  // namespace

update::UpdateClientSetup updateClientSetup(const UpdateWiring& wiring) {
  const auto app = telemetry::AppVersion::of(*wiring.bundle);
  update::UpdateClientSetup setup;
  setup.services = wiring.services;
  setup.updateKeyBase64 = wiring.updateKeyBase64;
  setup.application = {app.version, app.build, ::getpid(), wiring.bundle->path(), wiring.installed};
  setup.stateDirectory = stateFolder;
  setup.resourceDirectory = [bundle = wiring.bundle] { return desktop::resourceDirectory(*bundle); };
  setup.downloadFolder = wiring.downloadFolder;
  setup.quit = wiring.quit;
  return setup;
}

std::shared_ptr<bridge::UpdatePort> makeUpdatePort(const UpdateWiring& wiring,
                                                   std::shared_ptr<telemetry::Telemetry> telemetry) {
  // Reachable until exit on purpose; one per run, made when the window is.
  static UpdateClientHome* home = nullptr;
  home = new UpdateClientHome(wiring.services, std::move(telemetry));
  home->client =
      update::UpdateClient::create(updateClientSetup(wiring), home->http, home->sink, home->network, *wiring.mainQueue);
  return std::make_shared<update::UpdateBridgePort>(home->client);
}

}  // namespace vorlune::desktop::app
