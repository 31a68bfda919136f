#pragma once
// The hand-over point of the "ravave-dozized-" commands. The entry has already checked the
// caller and holds the identity lock when this runs; it releases the lock afterwards whatever
// the outcome.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace vorlune::signer {

inline constexpr const char* kBrokerPrefix = "ravave-dozized-";

struct BrokerServices {
  // The installation-key tag prefix the broker's keychain backend is built for.
  std::string installationTagPrefix;
  // The product's code-signing team (access groups are named after it).
  std::string teamIdentifier;
  // The user's keychain; nullptr when it cannot be opened.
  std::function<std::unique_ptr<platform::Keychain>()> openKeychain;
};

// Builds the keychain backend and runs one broker command; `arguments` starts with the command
// word. The command reads standard input and writes its answer to standard output itself.
// Returns false on any failure; the caller then writes the rejection line.
bool runBrokerCommand(const std::vector<std::string>& arguments, const BrokerServices& services);

}  // namespace vorlune::signer
