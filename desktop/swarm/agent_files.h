#pragma once
// The folders and files the swarm agent shares with the application: the shared root with the
// agent's token file, and the folder of the agent's standard-error log.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/swarm/swarm_agent_error.h"

namespace vorlune::desktop::swarm {

// <Application Support>/Vorlune/Common V2V/v1, made with mode 0700 where missing. It must then be
// a folder of the effective user with mode exactly 0700, else launchFailed (an existing folder
// with other bits is left as it is); a folder that cannot be made gives the system's error.
Result<std::filesystem::path, SwarmAgentError> prepareSharedRoot(const std::filesystem::path& applicationSupport);

// <state directory>/diagnostics/swarm-stderr.log when the folder is (made) the user's with mode
// exactly 0700; none otherwise, and the agent's standard error is then dropped.
std::optional<std::filesystem::path> prepareDiagnosticLog(const std::filesystem::path& stateDirectory);

// The shared token from "ipc-token" in the shared root: opened without following a link and
// judged by that descriptor (a regular file of the effective user, mode exactly 0600, 65 bytes:
// 64 lower-case hexadecimal digits and a line feed). Any failed requirement is invalidHandshake;
// a read error is the system's.
Result<std::string, SwarmAgentError> readSharedToken(const std::filesystem::path& sharedRoot);

}  // namespace vorlune::desktop::swarm
