#pragma once
// The bridge in the real window: the dispatcher with the desktop window's web view as its page, and
// the native requests (the folder panel, the export saved into Downloads and shown in the file
// manager). Created before the window; the dispatcher is made when the window asks for its script.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app/app_delegate.h"
#include "desktop/bridge/dispatcher.h"
#include "desktop/bridge/export_download.h"
#include "desktop/window/desktop_controller.h"
#include "platform/http/http_client.h"
#include "platform/queue/serial_queue.h"

namespace vorlune::desktop::window {

struct BridgeSetup {
  // Read when the window is created: the desktop service's session and the runtime's other facts.
  std::function<std::optional<bridge::RuntimeObject>()> runtime;
  bridge::StateDirectory stateDirectory;
  platform::SerialQueue* mainQueue = nullptr;
  std::shared_ptr<platform::HttpClient> http;
  bridge::ExportFolders exportFolders;
  // Every owner's port, with the window's native requests made here; called once, when the window
  // is created, after start-up made the run's telemetry.
  std::function<bridge::BridgePorts(std::shared_ptr<bridge::NativePort> native)> ports;
};

class BridgeHost {
 public:
  explicit BridgeHost(BridgeSetup setup);
  ~BridgeHost();
  // For the shell: the host API script (`telemetry` is the run's, none when start-up made none),
  // and the page's messages.
  Result<std::optional<std::string>, app::StartFailure> userScript(app::Telemetry* telemetry);
  void receive(DesktopController& desktop, const std::string& body);
  // At quit, once the transport is cancelled: runs the native requests' work due now and stops it.
  void drain();

 private:
  class Page;
  class Native;
  BridgeSetup setup_;
  std::unique_ptr<Page> page_;
  std::shared_ptr<Native> native_;
  std::shared_ptr<bridge::Dispatcher> dispatcher_;
};

}  // namespace vorlune::desktop::window
