#pragma once
// The update client of a run behind the bridge's update port. It is made when the window is
// created, once telemetry exists: its events go to the run's telemetry, and after the updater has
// started it ends the application through the normal shutdown.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/bridge/ports.h"
#include "desktop/maker_services.h"
#include "desktop/telemetry/telemetry.h"
#include "desktop/update/update_client.h"
#include "platform/bundle/bundle.h"
#include "platform/queue/serial_queue.h"

namespace vorlune::desktop::app {

struct UpdateWiring {
  MakerServices services;
  std::string updateKeyBase64;           // the update key this build trusts
  const platform::Bundle* bundle;        // the running bundle
  bool installed = true;                 // false when running from a disk image or a translocated copy
  std::filesystem::path downloadFolder;  // the user's private temporary folder
  platform::SerialQueue* mainQueue = nullptr;
  std::function<void()> quit;  // the application's normal termination, run on the main queue
};

// The client's setup for this run: the running application as the bundle describes it, the state
// directory and the bundle's resources asked for anew at each install.
update::UpdateClientSetup updateClientSetup(const UpdateWiring& wiring);

// The client, its transport and its network queue live until the process ends, like telemetry's: a
// download in flight at quit is abandoned rather than holding the quit for its time-out.
std::shared_ptr<bridge::UpdatePort> makeUpdatePort(const UpdateWiring& wiring,
                                                   std::shared_ptr<telemetry::Telemetry> telemetry);

}  // namespace vorlune::desktop::app
