#pragma once
// The closed set of failures of the broker and its keychain store. None carries a message of
// its own: every one ends the command in the signer's single rejection line. The fixed texts
// exist for tests and debugging only.
#include <exception>

namespace vorlune::signer {

enum class RavaveDozizedBrokerError { invalidArguments, keyUnavailable, signatureFailed };
// Reconciling one item between the private and the shared access group.
enum class GroupMigrationFailure { unavailable, conflict };
// Creating and re-reading the transport key and other stored secrets.
enum class SecretStoreFailure { unavailable, conflict };
// Finding, checking and creating P-256 keys.
enum class ExistingIdentityFailure { unavailable, conflict, invalidKey };

const char* failureText(RavaveDozizedBrokerError code);
const char* failureText(GroupMigrationFailure code);
const char* failureText(SecretStoreFailure code);
const char* failureText(ExistingIdentityFailure code);

template <typename Code>
class Failure : public std::exception {
 public:
  explicit Failure(Code code) : code_(code) {}
  Code code() const { return code_; }
  const char* what() const noexcept override { return failureText(code_); }

 private:
  Code code_;
};

using BrokerFailure = Failure<RavaveDozizedBrokerError>;
using MigrationFailure = Failure<GroupMigrationFailure>;
using SecretFailure = Failure<SecretStoreFailure>;
using IdentityFailure = Failure<ExistingIdentityFailure>;

// Failures passed on unchanged from the libraries underneath.
class P256PointParseFailure : public std::exception {
 public:
  const char* what() const noexcept override { return "not a P-256 public point"; }
};
class X25519Failure : public std::exception {
 public:
  const char* what() const noexcept override { return "X25519 operation failed"; }
};
class StreamFailure : public std::exception {
 public:
  const char* what() const noexcept override { return "standard input or output failed"; }
};

}  // namespace vorlune::signer
