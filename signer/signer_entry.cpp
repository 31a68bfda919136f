/*
 * Runs one command of either path. The installation path parses the command, hands the runner
 * callbacks that check the parent and open the file keychain, and writes the answer only after the
 * command finished. The broker path first authorizes the parent as the swarm agent, then holds the
 * identity lock in the user's temporary folder while the broker command runs, releasing it whether
 * the command succeeds or fails. Any exception on either path becomes false.
 */
#include "signer/signer_entry.h"

#include <unistd.h>

#include <optional>

#include "platform/keychain/file_keychain.h"
#include "platform/process/standard_descriptors.h"
#include "signer/broker_dispatch.h"
#include "signer/identity_lock.h"
#include "signer/installation_commands.h"
#include "signer/installation_key.h"
#include "signer/installation_parent_check.h"
#include "signer/output.h"
#include "signer/peer_identity.h"
#include "signer/signer_error.h"

namespace vorlune::signer {

namespace {

std::unique_ptr<platform::Keychain> openKeychain(const SignerContext& context) {
  platform::KeychainStatus status;
  return platform::FileKeychain::open(context.keychainRoot(), &status);
}

}  // namespace

bool closedToTracers() { return platform::make_process_non_dumpable() && !platform::process_is_traced(); }

bool isBrokerCommand(const std::vector<std::string>& arguments) {
  // rfind from position 0 can match only at the start, so this is a prefix test on the first
  // argument after the program name.
  return arguments.size() >= 2 && arguments[1].rfind(kBrokerPrefix, 0) == 0;
}

bool runInstallationPath(const std::vector<std::string>& arguments, const SignerContext& context) {
  std::string answer;
  try {
    const InstallationCommand command = parseInstallationCommand(arguments);
    InstallationServices services;
    services.authorizeParent = [&](const std::string& expected) { authorizeInstallationParent(context, expected); };
    services.openKeychain = [&] { return openKeychain(context); };
    answer = runInstallationCommand(command, services);
  } catch (...) {  // a SignerFailure, or anything the library throws (memory): all end alike
    return false;
  }
  // Output is written only after the whole command succeeded, so a failure leaves standard output
  // empty; a failed write of either part returns false.
  return writeAll(STDOUT_FILENO, std::string_view(answer)) && writeAll(STDOUT_FILENO, std::string_view("\n"));
}

bool runBrokerPath(const std::vector<std::string>& arguments, const SignerContext& context) {
  try {
    RavaveDozizedPeerIdentity::authorizeParent(context, kOwnIdentifier, RavaveDozizedPeerIdentity::Caller::swarmAgent);
  } catch (...) {
    return false;
  }
  std::optional<platform::LockFile> lock;
  try {
    lock.emplace(RavaveDozizedIdentityLock::acquire(context.temporaryFolder()));
  } catch (...) {
    return false;
  }
  // The broker command sees the arguments without the program name.
  const std::vector<std::string> brokerArguments(arguments.begin() + 1, arguments.end());
  BrokerServices services;
  services.installationTagPrefix = kInstallationTagPrefix;
  services.teamIdentifier = context.teamIdentifier;
  services.openKeychain = [&] { return openKeychain(context); };
  bool ok = false;
  try {
    ok = runBrokerCommand(brokerArguments, services);
  } catch (...) {
    ok = false;
  }
  // Reached after both outcomes of the command, since its exceptions are caught above, so the lock
  // taken earlier is always released.
  RavaveDozizedIdentityLock::release(*lock);
  return ok;
}

}  // namespace vorlune::signer
