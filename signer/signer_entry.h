#pragma once
#include <string>
#include <vector>

#include "signer/signer_context.h"

namespace vorlune::signer {

bool isBrokerCommand(const std::vector<std::string>& arguments);

// Each returns true when the command succeeded and its answer was written completely; false
// for every failure, with nothing written to standard output by the installation path.
bool runInstallationPath(const std::vector<std::string>& arguments, const SignerContext& context);
bool runBrokerPath(const std::vector<std::string>& arguments, const SignerContext& context);

}  // namespace vorlune::signer
