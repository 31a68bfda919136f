#pragma once
// The running application: the one owner of its parts. Members are declared in the order they are
// built, each handed only what it needs; the few that are reached only once the main loop turns
// (the window's bridge, the delegate) are reached through this owner, never through a pointer
// taken before they exist.
//
// Quit first ends the League's and the updates' requests (their answers would reach a page that
// is going away), then runs the delegate's shutdown (telemetry, desktop service, swarm agent,
// lease) inside the loop. Teardown follows once the loop has ended, in reverse: timers stop, every request still in
// flight is cancelled (each completion runs once, with its failure), the queues are drained, and
// the members are destroyed in reverse order of declaration. Nothing waits beyond the shutdown's
// own waits: a cancelled transfer ends at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/app_delegate.h"
#include "desktop/app/league_port.h"
#include "desktop/app/service_port.h"
#include "desktop/app/update_port.h"
#include "desktop/maker_services.h"
#include "desktop/service/service_controller.h"
#include "desktop/telemetry/telemetry.h"
#include "desktop/window/application_shell.h"
#include "desktop/window/bridge_host.h"
#include "platform/bundle/bundle.h"
#include "platform/http/http_client.h"
#include "platform/queue/main_queue.h"
#include "platform/queue/thread_queue.h"

namespace vorlune::desktop {

class RunningApplication {
 public:
  RunningApplication(platform::Bundle bundle, std::vector<std::string> preferredLanguages);
  ~RunningApplication();
  RunningApplication(const RunningApplication&) = delete;
  RunningApplication& operator=(const RunningApplication&) = delete;

  // Runs the main loop; `arguments` exclude argv[0]. The exit status.
  int run(const char* program, std::vector<std::string> arguments);

 private:
  service::ServiceSources serviceSources() const;
  std::optional<bridge::RuntimeObject> runtimeObject() const;
  window::BridgeSetup bridgeSetup();
  bridge::BridgePorts bridgePorts(std::shared_ptr<bridge::NativePort> native);
  app::TelemetryFactory telemetryFactory();
  app::AppPlaces places();
  void endUselessWork();

  // What the bundle and the build say.
  const platform::Bundle bundle_;
  const std::vector<std::string> preferredLanguages_;
  const MakerServices makerServices_;
  const telemetry::AppVersion appVersion_;

  // The main loop's queue, then the supervised programs on the loopback transport.
  std::shared_ptr<platform::MainQueue> mainQueue_;
  std::shared_ptr<platform::CurlHttpClient> supervisionHttp_;
  service::ServiceController serviceController_;
  app::ServiceControllerPort service_;
  std::unique_ptr<app::SwarmPort> swarm_;

  // The GTK side; its window exists once start-up has completed.
  window::ApplicationShell shell_;

  // The League, telemetry's transport and queue, and the run's telemetry once start-up made it.
  app::LeagueHome league_;
  platform::CurlHttpClient telemetryHttp_;
  platform::ThreadQueue telemetryNetwork_;
  std::shared_ptr<telemetry::Telemetry> telemetry_;

  // Start-up, quit and restart.
  app::AppDelegate delegate_;

  // Made with the window: the update client (it needs the run's telemetry), then the bridge.
  std::optional<app::UpdateHome> updates_;
  std::shared_ptr<platform::CurlHttpClient> bridgeHttp_;
  window::BridgeHost bridge_;
};

}  // namespace vorlune::desktop
