#include "updater/outcome.h"

#include <ctime>

#include "platform/bundle/bundle.h"
#include "platform/files/directory.h"
#include "platform/files/file_system.h"
#include "platform/random/random.h"

namespace vorlune::updater {
namespace {

constexpr const char* kRelaunchPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
// The relaunched application's session, as the application gave it: display (and the path of its
// authority file), bus, runtime folder, home, language, and the folders that place its state
// directory.
constexpr const char* kSessionVariables[] = {
    "DISPLAY",       "XAUTHORITY",     "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
    "HOME",          "LANG",           "LANGUAGE",        "LC_ALL",          "LC_MESSAGES",
    "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",  "XDG_DOWNLOAD_DIR"};

}  // namespace

void writeStatus(formats::UpdateOutcome outcome, const UpdateRequest& request,
                 const std::optional<std::string>& message) {
  const auto eventId = platform::newUuid(platform::UuidCase::lower);
  if (!eventId) return;
  formats::UpdateStatus status;
  status.status = outcome;
  status.eventId = *eventId;
  status.version = request.expectedVersion;
  status.build = formats::buildNumber(request.expectedBuild);
  status.updatedAt = formats::internetTime(static_cast<std::int64_t>(std::time(nullptr)));
  status.message = message;
  // The updates folder is made private when missing; a link or a folder of another user is refused.
  auto updates = platform::openPrivateFolder(platform::parentOf(request.statusFile));
  if (updates) (void)formats::writeUpdateStatus(*updates, status);
}

void reopen(const std::string& bundle, const Context& context) {
  if (context.environment("VORLUNE_UPDATE_TEST_NO_RELAUNCH") == std::optional<std::string>("1")) return;
  const auto opened = platform::Bundle::open(bundle);
  const auto executable = opened ? opened->infoString("CFBundleExecutable") : std::nullopt;
  if (!executable) return;
  platform::LaunchSpec spec;
  spec.program = bundle + "/Contents/MacOS/" + *executable;
  spec.arguments = {spec.program};
  spec.environment = {kRelaunchPath};
  for (const char* name : kSessionVariables) {
    if (auto value = context.environment(name)) spec.environment.push_back(std::string(name) + "=" + *value);
  }
  spec.newSession = true;
  (void)context.launch(spec);
}

}  // namespace vorlune::updater
