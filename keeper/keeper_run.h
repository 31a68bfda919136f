#pragma once
// The keeper's road: prove its own identity, find its socket path, take the activated listener,
// then accept one member at a time, proving its identity and the socket path again before each.
#include <functional>
#include <string>
#include <vector>

#include "keeper/build_settings.h"
#include "keeper/keeper_error.h"
#include "keeper/root_issuer.h"

namespace vorlune::keeper {

inline constexpr std::string_view kUnavailableLine = "native_macos_policy_keeper_unavailable\n";

// Serves one accepted connection; the caller closes it afterwards.
using ServeConnection = std::function<void(const RootIssuer& issuer, int connection)>;

// Runs until the first failure and returns its code (never kUnchanged).
Validation run(const std::vector<std::string>& arguments, const BuildSettings& settings, const ServeConnection& serve);

}  // namespace vorlune::keeper
