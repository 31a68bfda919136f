/*
 * Records what happened and restarts the application. writeStatus builds a status from the
 * request's expected version and build, a fresh event identifier and the current time, and writes
 * it into the status file's folder. reopen launches the bundle's main executable detached, in a
 * new session. Each gives up silently at its first failure.
 */
#include "updater/outcome.h"

#include <ctime>

#include "platform/bundle/bundle.h"
#include "platform/files/directory.h"
#include "platform/files/file_system.h"
#include "platform/process/detached_launch.h"
#include "platform/random/random.h"

namespace vorlune::updater {

void writeStatus(formats::UpdateOutcome outcome, const UpdateRequest& request,
                 const std::optional<std::string>& message) {
  const auto eventId = platform::newUuid(platform::UuidCase::lower);
  // Without an event identifier no status is written at all.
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
  // Any other value, or the variable being unset, lets the relaunch go ahead.
  if (context.environment("VORLUNE_UPDATE_TEST_NO_RELAUNCH") == std::optional<std::string>("1")) return;
  const auto opened = platform::Bundle::open(bundle);
  // A bundle that cannot be opened, or has no CFBundleExecutable entry, is not launched.
  const auto executable = opened ? opened->infoString("CFBundleExecutable") : std::nullopt;
  if (!executable) return;
  platform::LaunchSpec spec;
  spec.program = bundle + "/Contents/MacOS/" + *executable;
  // The program path is passed again as the first argument, in the argv[0] position.
  spec.arguments = {spec.program};
  spec.environment = platform::sessionEnvironment(context.environment);
  spec.newSession = true;
  (void)context.launch(spec);
}

}  // namespace vorlune::updater
