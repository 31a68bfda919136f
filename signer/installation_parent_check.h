#pragma once
#include <string>

#include "signer/signer_context.h"

namespace vorlune::signer {

// The installation commands serve only a parent whose code signature is valid, trusted and
// names `expectedIdentifier` and the signer's own team, and only when the signer itself is
// validly signed as the device signer. Throws unauthorizedCaller otherwise.
void authorizeInstallationParent(const SignerContext& context, const std::string& expectedIdentifier);

}  // namespace vorlune::signer
