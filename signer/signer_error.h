#pragma once
// Failures of the installation commands. None carries a text: every one ends in the same
// rejection line, so nothing about the cause reaches a caller.

namespace vorlune::signer {

enum class SignerError { invalidArguments, unauthorizedCaller, keyUnavailable, signatureFailed };

struct SignerFailure {
  SignerError error;
};

[[noreturn]] inline void fail(SignerError error) { throw SignerFailure{error}; }

}  // namespace vorlune::signer
