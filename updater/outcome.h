#pragma once
// What the updater leaves for the next start: the status file, and the relaunched application.
#include <optional>
#include <string>

#include "formats/update_status/update_status.h"
#include "updater/context.h"
#include "updater/request.h"

namespace vorlune::updater {

// Writes the status file (a new event identifier, the time now); every error is ignored.
void writeStatus(formats::UpdateOutcome outcome, const UpdateRequest& request,
                 const std::optional<std::string>& message);

// Starts the bundle's main executable as `open -n` would, with PATH and the allow-listed session
// variables of this process, unless VORLUNE_UPDATE_TEST_NO_RELAUNCH is exactly "1". Never fails.
void reopen(const std::string& bundle, const Context& context);

}  // namespace vorlune::updater
