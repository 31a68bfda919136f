#include "signer/broker_dispatch.h"

#include "signer/broker/broker.h"
#include "signer/broker/keychain_store.h"

namespace vorlune::signer {

// Every failure, whatever its kind, ends in the same rejection line; nothing distinguishes them
// to the caller.
bool runBrokerCommand(const std::vector<std::string>& arguments, const BrokerServices& services) {
  try {
    const std::unique_ptr<platform::Keychain> keychain = services.openKeychain();
    if (!keychain) return false;
    RavaveDozizedKeychainStore store(*keychain, services.teamIdentifier);
    const RavaveDozizedBackend backend = store.backend(services.installationTagPrefix);
    RavaveDozizedNativeBroker::run(arguments, backend, RavaveDozizedNativeBroker::readStandardInput,
                                   RavaveDozizedNativeBroker::writeStandardOutput);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vorlune::signer
