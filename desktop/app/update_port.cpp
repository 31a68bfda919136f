/*
 * Builds the update client's setup from the wiring and owns that client together with its
 * transport, event sink and network queue.
 */
#include "desktop/app/update_port.h"

#include <unistd.h>

#include "desktop/state.h"

namespace vorlune::desktop::app {
namespace {

Result<std::filesystem::path, HostError> stateFolder() {
  auto state = desktop::currentStateDirectory();
  // A state directory that cannot be found becomes an updateService HostError, so the lookup
  // yields an error rather than a path.
  if (!state) return HostError::updateService(state.error());
  return std::filesystem::path(state->path());
}

}  // namespace

update::UpdateClientSetup updateClientSetup(const UpdateWiring& wiring) {
  const auto app = telemetry::AppVersion::of(*wiring.bundle);
  update::UpdateClientSetup setup;
  setup.services = wiring.services;
  setup.updateKeyBase64 = wiring.updateKeyBase64;
  // The pid recorded is this process's own, read once when the setup is built.
  setup.application = {app.version, app.build, ::getpid(), wiring.bundle->path(), wiring.installed};
  // stateFolder and the resource lambda are stored, not called, so each is looked up anew whenever
  // the client asks. The lambda keeps the bundle pointer, so the bundle must outlive the client.
  setup.stateDirectory = stateFolder;
  setup.resourceDirectory = [bundle = wiring.bundle] { return desktop::resourceDirectory(*bundle); };
  setup.downloadFolder = wiring.downloadFolder;
  setup.quit = wiring.quit;
  return setup;
}

// Members initialize in declaration order, so http_, sink_ and network_ already exist when client_
// is created with them.
UpdateHome::UpdateHome(const UpdateWiring& wiring, std::shared_ptr<telemetry::Telemetry> telemetry)
    : http_({wiring.services.caFile}),
      sink_(std::move(telemetry)),
      network_("app.vorlune.local.updates"),
      client_(update::UpdateClient::create(updateClientSetup(wiring), http_, sink_, network_, *wiring.mainQueue)) {}

std::shared_ptr<bridge::UpdatePort> UpdateHome::bridgePort() const {
  return std::make_shared<update::UpdateBridgePort>(client_);
}

}  // namespace vorlune::desktop::app
