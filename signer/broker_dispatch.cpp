#include "signer/broker_dispatch.h"

namespace vorlune::signer {

// No broker command is served yet: every word is refused after the caller check and the lock.
bool runBrokerCommand(const std::vector<std::string>& arguments, const BrokerServices& services) {
  (void)arguments;
  (void)services;
  return false;
}

}  // namespace vorlune::signer
