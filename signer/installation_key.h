#pragma once
// The installation key: one P-256 key per installation identifier, kept in the keychain under
// its application tag, with the marker item that records that its access list is current.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace vorlune::signer {

inline constexpr const char* kInstallationTagPrefix = "app.vorlune.local.installation-key.v1.";
inline constexpr const char* kInstallationKeyLabel = "Vorlune installation key";
inline constexpr const char* kAccessMarkerService = "app.vorlune.local.device-key-acl.v1";
inline constexpr const char* kSecureEnclaveTokenId = "com.apple.setoken";
inline constexpr const char* kAssuranceSecureEnclave = "secure-enclave";
inline constexpr const char* kAssuranceKeychain = "keychain";

struct InstallationKey {
  std::shared_ptr<const platform::PrivateKey> key;
  std::string assurance;
};

// Finds the key for `installationId`, or creates it (with its marker) when no store has one.
// Lookup, creation and marker run in one keychain transaction, so concurrent first runs make
// one key. Any keychain failure other than "not found" fails with keyUnavailable rather than
// leading on to a second key.
InstallationKey loadOrCreateKey(platform::Keychain& keychain, const std::string& installationId);

// SHA-256 of the key's 65-byte public point; nullopt when the point cannot be had.
std::optional<std::array<std::uint8_t, 32>> legacyAccessMarker(const platform::PrivateKey& key);
// Adds the marker item; an item already there counts as success and stays unchanged.
void markLegacyAccessCurrent(platform::Keychain& keychain, const platform::PrivateKey& key,
                             const std::string& installationId);

// DER ECDSA-Sig-Value to r || s (32 bytes each); nullopt for anything malformed.
std::optional<std::array<std::uint8_t, 64>> rawECDSASignature(std::span<const std::uint8_t> der);
std::optional<std::size_t> readLength(std::span<const std::uint8_t> bytes, std::size_t& index);
std::optional<std::array<std::uint8_t, 32>> normalizeInteger(std::span<const std::uint8_t> integer);

}  // namespace vorlune::signer
