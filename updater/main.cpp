// VorluneUpdater: replaces the desktop application's bundle with the one in a staged disk image,
// reports the outcome in the status file and relaunches the application.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/diskimage/disk_image.h"
#include "platform/process/detached_launch.h"
#include "platform/process/standard_descriptors.h"
#include "updater/build_settings.h"
#include "updater/install.h"
#include "updater/language.h"

namespace {

using namespace vorlune;

std::string currentDirectory() {
  // A getcwd failure, including a path longer than the 4096-byte buffer, falls back to "/", so
  // relative arguments then resolve against the root.
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) ? buffer : "/";
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Both platform calls run before anything is parsed or written, so they hold for every path
  // below, including the early error text.
  vorlune::platform::ensure_standard_descriptors(1);
  vorlune::platform::ignore_file_size_limit_signal();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const std::string here = currentDirectory();
  // Localization is set up before the arguments are checked, so even the invalid-arguments text
  // below appears in the chosen language.
  updater::configureLocalizationFromArguments(arguments, here);
  const auto request = updater::parseArguments(arguments, here);
  if (!request) {
    std::fprintf(stderr, "%s\n", updater::errorDescription(request.error()).c_str());
    return 1;
  }
  platform::TarDiskImages images;
  updater::BundleDisk disk;
  // The context gathers everything the installation reaches outside itself: trust anchors and
  // product requirement from the build settings, disk image and bundle handlers, clock, sleep,
  // temporary folder, environment lookup and detached launcher. A missing temporary folder is
  // replaced by the fixed path shown.
  updater::Context context{updater::trustAnchors(updater::kBuildSettings),
                           updater::productRequirement(updater::kBuildSettings.team),
                           images,
                           disk,
                           platform::SteadyClock::instance(),
                           [](platform::Duration pause) { std::this_thread::sleep_for(pause); },
                           updater::temporaryFolder(updater::kBuildSettings).value_or("/nonexistent"),
                           environmentValue,
                           platform::launchDetached};
  const auto installed = updater::install(*request, context);
  // Success exits 0; any failure goes to reportFailure, whose result becomes the exit status.
  return installed ? 0 : updater::reportFailure(*request, context, installed.error());
}
