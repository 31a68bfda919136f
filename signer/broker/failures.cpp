/*
 * Maps each code of the four broker failure enumerations to a fixed short message.
 */
#include "signer/broker/failures.h"

namespace vorlune::signer {

const char* failureText(RavaveDozizedBrokerError code) {
  switch (code) {
    case RavaveDozizedBrokerError::invalidArguments:
      return "invalid arguments";
    case RavaveDozizedBrokerError::keyUnavailable:
      return "key unavailable";
    case RavaveDozizedBrokerError::signatureFailed:
      return "signature failed";
  }
  // Reached only for a value outside the listed enumerators, such as one made by a cast; each of
  // the four functions ends in such a generic fallback.
  return "broker failure";
}

const char* failureText(GroupMigrationFailure code) {
  switch (code) {
    case GroupMigrationFailure::unavailable:
      return "migration: item unavailable";
    case GroupMigrationFailure::conflict:
      return "migration: conflicting items";
  }
  return "migration failure";
}

const char* failureText(SecretStoreFailure code) {
  switch (code) {
    case SecretStoreFailure::unavailable:
      return "secret store: item unavailable";
    case SecretStoreFailure::conflict:
      return "secret store: conflicting items";
  }
  return "secret store failure";
}

const char* failureText(ExistingIdentityFailure code) {
  switch (code) {
    case ExistingIdentityFailure::unavailable:
      return "identity: key unavailable";
    case ExistingIdentityFailure::conflict:
      return "identity: conflicting keys";
    case ExistingIdentityFailure::invalidKey:
      return "identity: invalid key";
  }
  return "identity failure";
}

}  // namespace vorlune::signer
