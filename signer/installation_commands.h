#pragma once
// The installation commands: "public-key" publishes the installation key, "sign" signs an
// installation proof for one product request.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"
#include "signer/signer_context.h"

namespace vorlune::signer {

struct InstallationCommand {
  std::string word;                            // "public-key" or "sign"
  std::map<std::string, std::string> options;  // exactly the command's option set
};

// Command word and option pairs after argument 0, with the installation identifier's pattern
// checked; throws invalidArguments.
InstallationCommand parseInstallationCommand(const std::vector<std::string>& arguments);

// The seven-line proof text that "sign" signs.
std::string installationProof(const std::string& method, const std::string& path, const std::string& bodySha256,
                              const std::string& timestamp, const std::string& nonce,
                              const std::string& installationId);

bool matchesInstallationId(const std::string& value);
bool matchesRequestPath(const std::string& value);
// The parent that may ask for a proof of `path`.
const char* expectedParentForPath(const std::string& path);

// Everything the commands need from the platform, so tests can run them on fakes.
struct InstallationServices {
  // Throws unauthorizedCaller unless the parent is signed as `expectedIdentifier`.
  std::function<void(const std::string& expectedIdentifier)> authorizeParent;
  // The keychain, opened only once the parent check has passed.
  std::function<std::unique_ptr<platform::Keychain>()> openKeychain;
};

// Runs the command and returns the answer line (JSON without the line feed); throws a
// SignerFailure on any failure, before anything is written.
std::string runInstallationCommand(const InstallationCommand& command, const InstallationServices& services);

}  // namespace vorlune::signer
