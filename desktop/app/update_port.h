#pragma once
// The update client of a run behind the bridge's update port. It is made when the window is
// created, once telemetry exists: its events go to the run's telemetry, and after the updater has
// started it ends the application through the normal shutdown. Its owner cancels its transfers
// and drains its queue at quit.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/bridge/ports.h"
#include "desktop/maker_services.h"
#include "desktop/telemetry/telemetry.h"
#include "desktop/update/update_client.h"
#include "desktop/update/update_ports.h"
#include "platform/bundle/bundle.h"
#include "platform/http/http_client.h"
#include "platform/queue/serial_queue.h"
#include "platform/queue/thread_queue.h"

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

// The client with its own transport, network queue and event sink.
class UpdateHome {
 public:
  UpdateHome(const UpdateWiring& wiring, std::shared_ptr<telemetry::Telemetry> telemetry);
  UpdateHome(const UpdateHome&) = delete;
  UpdateHome& operator=(const UpdateHome&) = delete;
  std::shared_ptr<bridge::UpdatePort> bridgePort() const;
  // A check or download in flight ends at once, answered with its failure.
  void cancel() { http_.cancelAll(); }
  void drain() { network_.drain(); }

 private:
  // The queue goes before the transport and the sink it uses: its running task ends first.
  platform::CurlHttpClient http_;
  update::TelemetryUpdateSink sink_;
  platform::ThreadQueue network_;
  std::shared_ptr<update::UpdateClient> client_;
};

}  // namespace vorlune::desktop::app
