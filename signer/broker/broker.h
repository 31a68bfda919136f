#pragma once
// The Ravave Dozized native broker: one of six "ravave-dozized-" commands per run, for the swarm
// agent. It hands out public identities, signs only recognised messages, agrees X25519 secrets
// with the transport key and keeps the recovery token. It never reveals a private key.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "signer/broker/backend.h"
#include "signer/broker/zeroize.h"

namespace vorlune::signer::RavaveDozizedNativeBroker {

inline constexpr std::int64_t kMaximumMessageBytes = 4'194'304;
inline constexpr std::int64_t kRecoveryInputBytes = 44;
inline constexpr std::size_t kInputChunkBytes = 16'384;

// Reads at most maximumBytes (and fails past that); returns 1 to maximumBytes bytes.
using ReadInput = std::function<ZeroizingBytes(std::int64_t maximumBytes)>;
// Writes all the bytes or throws.
using WriteOutput = std::function<void(std::span<const std::uint8_t> bytes)>;

// Runs one command. `arguments` starts with the command word. On success exactly one answer
// line has been written; every failure is thrown and nothing has been written.
void run(const std::vector<std::string>& arguments, const RavaveDozizedBackend& backend, const ReadInput& readInput,
         const WriteOutput& writeOutput);

// Reads all of `fd` in chunks of at most 16,384 bytes, never more than maximumBytes + 1 bytes
// in all: BrokerFailure(invalidArguments) when empty or longer; StreamFailure on a read error.
ZeroizingBytes readInputFrom(int fd, std::int64_t maximumBytes);
ZeroizingBytes readStandardInput(std::int64_t maximumBytes);
// Hands every byte to standard output; StreamFailure on a write error.
void writeStandardOutput(std::span<const std::uint8_t> bytes);

struct CommonP256Identity {
  std::string assurance;
  std::string fingerprint;  // SHA-256 of the 65-byte public key, lower-case hexadecimal
  std::string publicKey;    // the 65 bytes as unpadded base64url
};

// Throws BrokerFailure(keyUnavailable) when the public key cannot be had as a 65-byte point.
CommonP256Identity p256Identity(const RavaveDozizedNativeKey& key);
// ECDSA P-256 over SHA-256 of the message, as r || s. Throws BrokerFailure(signatureFailed).
std::array<std::uint8_t, 64> signRaw(const platform::PrivateKey& key, std::span<const std::uint8_t> message);

}  // namespace vorlune::signer::RavaveDozizedNativeBroker
