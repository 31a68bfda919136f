#include "desktop/running_application.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "desktop/app/application_port.h"
#include "desktop/app/running_check.h"
#include "desktop/app/swarm_port.h"
#include "desktop/app/telemetry_port.h"
#include "desktop/interface_language.h"
#include "desktop/league/bridge_port.h"
#include "desktop/session_token.h"
#include "desktop/state.h"
#include "desktop/update/update_settings.h"
#include "desktop/window/page_rules.h"
#include "platform/folders/folders.h"
#include "platform/process/detached_launch.h"

namespace vorlune::desktop {
namespace {

localization::LanguageBundle mainLanguageBundle(const platform::Bundle& bundle) {
  return {bundle.resourceDirectory().value_or(bundle.path())};
}

// The state directory, or the text the fatal alert shows.
Result<platform::Directory, app::StartFailure> stateFolder() {
  auto state = currentStateDirectory();
  if (!state) return app::StartFailure{state.error()};
  return std::move(*state);
}

bridge::ExportFolders exportFolders() {
  auto folders = platform::UserFolders::ofCurrentUser();
  if (!folders) return {};
  return {folders->downloads(), folders->temporary()};
}

bool installed(const platform::Bundle& bundle) {
  return window::installationState(bundle.path().string()) == window::InstallationState::installed;
}

}  // namespace

RunningApplication::RunningApplication(platform::Bundle bundle, std::vector<std::string> preferredLanguages)
    : bundle_(std::move(bundle)),
      preferredLanguages_(std::move(preferredLanguages)),
      makerServices_(MakerServices::fromBuild()),
      appVersion_(telemetry::AppVersion::of(bundle_)),
      mainQueue_(std::make_shared<platform::MainQueue>()),
      supervisionHttp_(std::make_shared<platform::CurlHttpClient>()),
      serviceController_(serviceSources(), *mainQueue_, *supervisionHttp_, platform::posixLauncher(),
                         {{}, &platform::SteadyClock::instance(), window::ApplicationShell::pump}),
      service_(serviceController_),
      swarm_(app::makeSwarmPort(bundle_, mainQueue_, supervisionHttp_, platform::posixLauncher())),
      shell_({bundle_.resourceDirectory().value_or(bundle_.path()), appVersion_.version,
              // The window asks for its script once, as it is created: the League's heartbeats start then.
              [this](app::Telemetry* telemetry) {
                auto script = bridge_.userScript(telemetry);
                if (script) league_.client()->startHeartbeatTimer();
                return script;
              },
              [this](window::DesktopController& desktop, const std::string& body) { bridge_.receive(desktop, body); }}),
      league_(serviceController_, makerServices_, appVersion_.version, *mainQueue_,
              {[this]() -> std::optional<league::LeagueJoin> {
                 auto* desktop = shell_.desktop();
                 return desktop ? desktop->pendingLeagueJoin() : std::nullopt;
               },
               [this](std::optional<league::LeagueJoin> join) {
                 if (auto* desktop = shell_.desktop()) desktop->setPendingLeagueJoin(std::move(join));
               }}),
      telemetryHttp_({makerServices_.caFile}),
      telemetryNetwork_("app.vorlune.local.telemetry"),
      delegate_(places(), *swarm_, service_, telemetryFactory(), shell_, *mainQueue_, platform::launchDetached),
      bridgeHttp_(std::make_shared<platform::CurlHttpClient>()),
      bridge_(bridgeSetup()) {
  shell_.setDelegate(&delegate_);
}

// As quit begins: the League's and the updates' answers would reach a page that is going away, so
// their timer stops and their requests end now, before the desktop service they may wait on is
// stopped. Telemetry keeps its transport until the loop ends, for the active time its stop sends.
void RunningApplication::endUselessWork() {
  league_.stopTimer();
  league_.cancel();
  if (updates_) updates_->cancel();
  bridgeHttp_->cancelAll();
}

// Timers, requests in flight, queues; then the members go in reverse order.
RunningApplication::~RunningApplication() {
  endUselessWork();
  telemetryHttp_.cancelAll();
  supervisionHttp_->cancelAll();
  // The League and the updates hand events to telemetry and answers to the main queue, so they go first.
  league_.drain();
  if (updates_) updates_->drain();
  bridge_.drain();
  telemetryNetwork_.drain();
  mainQueue_->drain();
  shell_.setDelegate(nullptr);
}

int RunningApplication::run(const char* program, std::vector<std::string> arguments) {
  return shell_.run(program, std::move(arguments));
}

service::ServiceSources RunningApplication::serviceSources() const {
  return {[this] { return resourceDirectory(bundle_); },
          []() -> Result<std::filesystem::path, SystemError> {
            auto folders = platform::UserFolders::ofCurrentUser();
            if (!folders) return SystemError{ENOENT, "user folders"};
            VORLUNE_ASSIGN_OR_RETURN(auto state, desktop::stateDirectory(*folders));
            return std::filesystem::path(state.path());
          },
          [](const std::filesystem::path& path) -> Result<std::string, SystemError> {
            VORLUNE_ASSIGN_OR_RETURN(auto state, platform::Directory::open(path, platform::Ownership::privateToUser));
            return installationIdentifier(state);
          },
          [] { return secureToken(); },
          [this](std::string_view key) { return bundle_.infoString(key); },
          [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
          }};
}

// The facts the page reads as its runtime object; none before the desktop service is ready.
std::optional<bridge::RuntimeObject> RunningApplication::runtimeObject() const {
  auto baseURL = serviceController_.baseURL();
  if (!baseURL) return std::nullopt;
  return bridge::RuntimeObject{*baseURL,
                               serviceController_.token(),
                               appVersion_.version,
                               appVersion_.build,
                               std::string(window::wireWord(window::installationState(bundle_.path().string()))),
                               false};
}

window::BridgeSetup RunningApplication::bridgeSetup() {
  return {[this] { return runtimeObject(); },
          []() -> Result<platform::Directory, SystemError> {
            auto state = stateFolder();
            if (!state) return SystemError{ENOENT, "state directory"};
            return std::move(*state);
          },
          mainQueue_.get(),
          bridgeHttp_,
          exportFolders(),
          [this](std::shared_ptr<bridge::NativePort> native) { return bridgePorts(std::move(native)); }};
}

// The owners of the page's requests, named together. Called once, as the window is made after
// start-up made the run's telemetry; a run without telemetry has no update client either, and the
// requests of both are answered with a failure.
bridge::BridgePorts RunningApplication::bridgePorts(std::shared_ptr<bridge::NativePort> native) {
  auto league = std::make_shared<league::BridgePort>(league_.client());
  auto restart =
      std::make_shared<app::RestartPort>([this](auto answer) { delegate_.restartApplication(std::move(answer)); });
  if (!telemetry_) {
    return {.telemetry = nullptr,
            .updates = nullptr,
            .league = std::move(league),
            .application = std::move(restart),
            .native = std::move(native)};
  }
  auto folders = platform::UserFolders::ofCurrentUser();
  updates_.emplace(
      app::UpdateWiring{makerServices_, std::string(update::kUpdateKeyBase64), &bundle_, installed(bundle_),
                        folders ? std::filesystem::path(folders->temporary()) : std::filesystem::path(),
                        mainQueue_.get(), [this] { delegate_.quit(); }},
      telemetry_);
  return {.telemetry = std::make_shared<telemetry::BridgePort>(telemetry_),
          .updates = updates_->bridgePort(),
          .league = std::move(league),
          .application = std::move(restart),
          .native = std::move(native)};
}

app::TelemetryFactory RunningApplication::telemetryFactory() {
  return app::telemetryFactory(
      [this] {
        return telemetry::Environment{telemetryHttp_,
                                      *mainQueue_,
                                      telemetryNetwork_,
                                      platform::BootClock::instance(),
                                      [] { return static_cast<std::int64_t>(std::time(nullptr)); },
                                      [this] { return shell_.isActive(); },
                                      telemetry::Endpoint::of(makerServices_),
                                      appVersion_};
      },
      [this](std::shared_ptr<telemetry::Telemetry> made) { telemetry_ = std::move(made); });
}

app::AppPlaces RunningApplication::places() {
  return {stateFolder,
          [this](const platform::Directory& state) {
            configureInterfaceLanguage(state, mainLanguageBundle(bundle_), preferredLanguages_);
          },
          [] { return app::anotherInstanceRuns(app::kBundleIdentifier, ::getpid()); },
          bundle_.path() / "Contents/MacOS" / bundle_.infoString("CFBundleExecutable").value_or("VorluneLocal"),
          ::getpid(),
          [this] { endUselessWork(); }};
}

}  // namespace vorlune::desktop
