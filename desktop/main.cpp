// VorluneLocal: the Vorlune AI desktop application. main builds the real seams (bundle, folders,
// queues, launcher, HTTP, the supervised programs' controllers, the GTK shell) and hands them to
// the application delegate, whose start-up runs in the shell's first activation.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "desktop/app/app_delegate.h"
#include "desktop/app/league_port.h"
#include "desktop/app/running_check.h"
#include "desktop/app/service_port.h"
#include "desktop/app/swarm_port.h"
#include "desktop/app/telemetry_port.h"
#include "desktop/app/update_port.h"
#include "desktop/interface_language.h"
#include "desktop/league/bridge_port.h"
#include "desktop/session_token.h"
#include "desktop/state.h"
#include "desktop/update/update_settings.h"
#include "desktop/window/application_shell.h"
#include "desktop/window/bridge_host.h"
#include "desktop/window/page_rules.h"
#include "platform/process/standard_descriptors.h"
#include "platform/queue/main_queue.h"
#include "platform/queue/thread_queue.h"

namespace {

using namespace vorlune;
namespace service = desktop::service;
using localization::LanguageBundle;

LanguageBundle mainLanguageBundle(const platform::Bundle& bundle) {
  return {bundle.resourceDirectory().value_or(bundle.path())};
}

// The state directory, or the text the fatal alert shows.
Result<platform::Directory, desktop::app::StartFailure> stateDirectory() {
  auto state = desktop::currentStateDirectory();
  if (!state) return desktop::app::StartFailure{state.error()};
  return std::move(*state);
}

// The facts the page reads as its runtime object; none before the desktop service is ready.
std::optional<desktop::bridge::RuntimeObject> runtimeObject(const platform::Bundle& bundle,
                                                            const service::ServiceController& service) {
  auto baseURL = service.baseURL();
  if (!baseURL) return std::nullopt;
  std::int64_t build = 0;  // the leading decimal digits of CFBundleVersion, else 0
  if (auto text = bundle.infoString("CFBundleVersion"))
    std::from_chars(text->data(), text->data() + text->size(), build);
  return desktop::bridge::RuntimeObject{
      *baseURL,
      service.token(),
      bundle.infoString("CFBundleShortVersionString").value_or("0.0.0"),
      build,
      std::string(desktop::window::wireWord(desktop::window::installationState(bundle.path().string()))),
      false};
}

desktop::bridge::ExportFolders exportFolders() {
  auto folders = platform::UserFolders::ofCurrentUser();
  if (!folders) return {};
  return {folders->downloads(), folders->temporary()};
}

desktop::app::UpdateWiring updateWiring(const platform::Bundle& bundle, const desktop::MakerServices& services,
                                        platform::SerialQueue& mainQueue, const std::function<void()>& quit) {
  auto folders = platform::UserFolders::ofCurrentUser();
  return {services,
          std::string(desktop::update::kUpdateKeyBase64),
          &bundle,
          desktop::window::installationState(bundle.path().string()) == desktop::window::InstallationState::installed,
          folders ? std::filesystem::path(folders->temporary()) : std::filesystem::path(),
          &mainQueue,
          [&quit] {
            if (quit) quit();
          }};
}

service::ServiceSources serviceSources(const platform::Bundle& bundle) {
  return {[&bundle] { return desktop::resourceDirectory(bundle); },
          []() -> Result<std::filesystem::path, SystemError> {
            auto folders = platform::UserFolders::ofCurrentUser();
            if (!folders) return SystemError{ENOENT, "user folders"};
            VORLUNE_ASSIGN_OR_RETURN(auto state, desktop::stateDirectory(*folders));
            return std::filesystem::path(state.path());
          },
          [](const std::filesystem::path& path) -> Result<std::string, SystemError> {
            VORLUNE_ASSIGN_OR_RETURN(auto state, platform::Directory::open(path, platform::Ownership::privateToUser));
            return desktop::installationIdentifier(state);
          },
          [] { return desktop::secureToken(); },
          [&bundle](std::string_view key) { return bundle.infoString(key); },
          [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
          }};
}

}  // namespace

int main(int argc, char** argv) {
  platform::ensure_standard_descriptors(1);
  platform::ignore_file_size_limit_signal();
  ::signal(SIGPIPE, SIG_IGN);
  gtk_init(&argc, &argv);
  auto bundle = platform::Bundle::main();
  if (!bundle) return std::fprintf(stderr, "VorluneLocal must run from its application bundle\n"), 1;
  const auto preferred = localization::preferredLanguages();
  localization::Localization::process().setMainBundle(mainLanguageBundle(*bundle), preferred);

  auto mainQueue = std::make_shared<platform::MainQueue>();
  auto http = std::make_shared<platform::CurlHttpClient>();
  service::ServiceController::Options serviceOptions;
  serviceOptions.pump = desktop::window::ApplicationShell::pump;
  service::ServiceController serviceController(serviceSources(*bundle), *mainQueue, *http, platform::posixLauncher(),
                                               serviceOptions);
  desktop::app::ServiceControllerPort service(serviceController);
  auto swarm = desktop::app::makeSwarmPort(*bundle, mainQueue, http, platform::posixLauncher());
  const auto makerServices = desktop::MakerServices::fromBuild();
  std::function<void()> quitApplication;  // the delegate's quit, once the delegate exists
  // The window, made below, holds the pending League pass.
  desktop::window::ApplicationShell* window = nullptr;
  desktop::app::PendingPassAccess pendingPass{[&window]() -> std::optional<desktop::league::LeagueJoin> {
                                                auto* desktop = window ? window->desktop() : nullptr;
                                                return desktop ? desktop->pendingLeagueJoin() : std::nullopt;
                                              },
                                              [&window](std::optional<desktop::league::LeagueJoin> join) {
                                                if (auto* desktop = window ? window->desktop() : nullptr)
                                                  desktop->setPendingLeagueJoin(std::move(join));
                                              }};
  auto league = desktop::app::makeLeagueClient(serviceController, makerServices,
                                               bundle->infoString("CFBundleShortVersionString").value_or("0.0.0"), http,
                                               *mainQueue, std::move(pendingPass));
  desktop::bridge::BridgePorts ports;
  ports.league = std::make_shared<desktop::league::BridgePort>(league);
  desktop::window::BridgeHost bridge({[&] { return runtimeObject(*bundle, serviceController); },
                                      []() -> Result<platform::Directory, SystemError> {
                                        auto state = stateDirectory();
                                        if (!state) return SystemError{ENOENT, "state directory"};
                                        return std::move(*state);
                                      },
                                      mainQueue.get(), http, exportFolders(), ports,
                                      [&](desktop::app::Telemetry& made, desktop::bridge::BridgePorts& owners) {
                                        // Start-up's telemetry is the one telemetryFactory below makes.
                                        auto& telemetry = dynamic_cast<desktop::app::TelemetryPort&>(made);
                                        owners.telemetry = telemetry.bridgePort();
                                        owners.updates = desktop::app::makeUpdatePort(
                                            updateWiring(*bundle, makerServices, *mainQueue, quitApplication),
                                            telemetry.object());
                                      }});
  desktop::window::ApplicationShell shell(
      {bundle->resourceDirectory().value_or(bundle->path()),
       bundle->infoString("CFBundleShortVersionString").value_or("0.0.0"),
       // The window asks for its script once, as it is created: the League's heartbeats start then.
       [&](desktop::app::Telemetry* telemetry) {
         auto script = bridge.userScript(telemetry);
         if (script) league->startHeartbeatTimer();
         return script;
       },
       [&](desktop::window::DesktopController& desktop, const std::string& body) { bridge.receive(desktop, body); }});
  window = &shell;
  desktop::app::AppPlaces places{
      stateDirectory,
      [&](const platform::Directory& state) {
        desktop::configureInterfaceLanguage(state, mainLanguageBundle(*bundle), preferred);
      },
      [] { return desktop::app::anotherInstanceRuns(desktop::app::kBundleIdentifier, ::getpid()); },
      bundle->path() / "Contents/MacOS" / bundle->infoString("CFBundleExecutable").value_or("VorluneLocal"),
      ::getpid()};
  // Never destroyed: a request still in flight at quit is abandoned rather than holding the quit for
  // its time-out.
  static auto* const telemetryHttp = new platform::CurlHttpClient({makerServices.caFile});
  static auto* const telemetryNetwork = new platform::ThreadQueue("app.vorlune.local.telemetry");
  auto telemetry = desktop::app::telemetryFactory([&] {
    return desktop::telemetry::Environment{*telemetryHttp,
                                           *mainQueue,
                                           *telemetryNetwork,
                                           platform::BootClock::instance(),
                                           [] { return static_cast<std::int64_t>(std::time(nullptr)); },
                                           [&shell] { return shell.isActive(); },
                                           desktop::telemetry::Endpoint::of(makerServices),
                                           desktop::telemetry::AppVersion::of(bundle)};
  });
  desktop::app::AppDelegate delegate(std::move(places), *swarm, service, std::move(telemetry), shell, *mainQueue,
                                     platform::posixLauncher());
  shell.setDelegate(&delegate);
  quitApplication = [&delegate] { delegate.quit(); };
  const int status = shell.run(argv[0], std::vector<std::string>(argv + 1, argv + argc));
  league->stopHeartbeatTimer();
  return status;
}
