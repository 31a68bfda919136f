#pragma once
// What the broker needs of key storage: five operations, bound to one signer configuration.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/keychain/private_key.h"
#include "platform/keychain/secret_bytes.h"
#include "signer/broker/x25519.h"

namespace vorlune::signer {

// The generic-password account under which the broker keeps the recovery token.
inline constexpr const char* kRecoveryAccount = "recovery-token-v1";

// A P-256 private key that can sign, with the word that tells where it lives.
struct RavaveDozizedNativeKey {
  std::shared_ptr<const platform::PrivateKey> key;
  std::string assurance;  // "secure-enclave" or "keychain"
};

// Every operation may throw; the broker turns any failure into its rejection line.
struct RavaveDozizedBackend {
  // Lookup only: the installation key is created by the installation commands, never here.
  std::function<RavaveDozizedNativeKey(const std::string& installationID)> installationKey;
  std::function<RavaveDozizedNativeKey(bool allowCreate)> signingKey;
  std::function<X25519PrivateKey(bool allowCreate)> transportKey;
  std::function<std::optional<platform::SecretBytes>(const std::string& account)> readRecovery;
  std::function<void(const std::string& account, std::span<const std::uint8_t> value)> writeRecovery;
};

}  // namespace vorlune::signer
