// VorluneLocal: the Vorlune AI desktop application. main builds the real seams (bundle, folders,
// queues, launcher, HTTP, the supervised programs' controllers, the GTK shell) and hands them to
// the application delegate, whose start-up runs in the shell's first activation.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/app/app_delegate.h"
#include "desktop/app/running_check.h"
#include "desktop/app/service_port.h"
#include "desktop/app/swarm_port.h"
#include "desktop/interface_language.h"
#include "desktop/session_token.h"
#include "desktop/state.h"
#include "desktop/window/application_shell.h"
#include "platform/process/standard_descriptors.h"
#include "platform/queue/main_queue.h"

namespace {

using namespace vorlune;
namespace service = desktop::service;
using localization::LanguageBundle;

LanguageBundle mainLanguageBundle(const platform::Bundle& bundle) {
  return {bundle.resourceDirectory().value_or(bundle.path())};
}

// The state directory, or the text the fatal alert shows.
Result<platform::Directory, desktop::app::StartFailure> stateDirectory() {
  auto folders = platform::UserFolders::ofCurrentUser();
  if (!folders) return desktop::app::StartFailure{std::strerror(ENOENT)};
  auto state = desktop::stateDirectory(*folders);
  if (!state) return desktop::app::StartFailure{state.error().operation + ": " + std::strerror(state.error().code)};
  return std::move(*state);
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
  desktop::window::ApplicationShell shell({bundle->resourceDirectory().value_or(bundle->path()),
                                           bundle->infoString("CFBundleShortVersionString").value_or("0.0.0"), {}, {}});
  desktop::app::AppPlaces places{
      stateDirectory,
      [&](const platform::Directory& state) { desktop::configureInterfaceLanguage(state, mainLanguageBundle(*bundle), preferred); },
      [] { return desktop::app::anotherInstanceRuns(desktop::app::kBundleIdentifier, ::getpid()); },
      bundle->path() / "Contents/MacOS" / bundle->infoString("CFBundleExecutable").value_or("VorluneLocal"), ::getpid()};
  desktop::app::AppDelegate delegate(std::move(places), *swarm, service, nullptr, shell, *mainQueue,
                                     platform::posixLauncher());
  shell.setDelegate(&delegate);
  return shell.run(argv[0], std::vector<std::string>(argv + 1, argv + argc));
}
