#pragma once
#include <string>
#include <vector>

#include "signer/signer_context.h"

namespace vorlune::signer {

// Private keys pass through this process: makes it non-dumpable, so that from now on there is
// no core file and no process of the same user can attach to it or read its memory through
// /proc. False when that fails or when a tracer attached before is still there.
bool closedToTracers();

bool isBrokerCommand(const std::vector<std::string>& arguments);

// Each returns true when the command succeeded and its answer was written completely; false
// for every failure, with nothing written to standard output by the installation path.
bool runInstallationPath(const std::vector<std::string>& arguments, const SignerContext& context);
bool runBrokerPath(const std::vector<std::string>& arguments, const SignerContext& context);

}  // namespace vorlune::signer
