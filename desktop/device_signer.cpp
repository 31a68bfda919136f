/*
 * Runs the separate signer program to get the installation key's registration and to sign product
 * requests. Each public call checks its inputs, then run() launches the signer with fixed
 * arguments, a bare PATH environment and only standard output piped, and collects that output
 * under a size cap and the seams' time limit. A launch failure passes the platform error through
 * unchanged. An empty or unparsable answer becomes a localized identity failure. The seams supply
 * the clock and the random bytes.
 */
#include "desktop/device_signer.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "common/sha256.h"
#include "common/text.h"
#include "desktop/session_token.h"
#include "desktop/signer_run.h"
#include "localization/localization.h"

namespace vorlune::desktop {
namespace {

// The signer's entire environment: run() sets only this entry, so no other variable of the
// application reaches the child.
constexpr const char* kSignerEnvironment = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
// Caps on the signer's standard output for each command, handed to collectOutput; the public-key
// answer may be larger than a signature.
constexpr std::size_t kPublicKeyOutputLimit = 4096;
constexpr std::size_t kSignatureOutputLimit = 1024;

HostError keyFailure() {
  return HostError::installationIdentity(
      localization::text("installationIdentity.keyFailed", "This Mac could not create its installation security key."));
}

HostError proofFailure() {
  return HostError::installationIdentity(
      localization::text("installationIdentity.proofFailed", "This Mac could not prove its installation identity."));
}

// 43 is the unpadded base64url length of the 32 random bytes used as the nonce: 256 bits at 6 bits
// per character, rounded up.
bool matchesNonce(std::string_view nonce) {
  return nonce.size() == 43 && std::all_of(nonce.begin(), nonce.end(), is_base64url_char);
}

// Ten digits fit the seconds from 1000000000 through 9999999999; a shorter, longer or negative
// clock value fails here.
bool matchesTimestamp(std::string_view timestamp) {
  return timestamp.size() == 10 &&
         std::all_of(timestamp.begin(), timestamp.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isProofPath(std::string_view path) {
  return std::find(kProofPaths.begin(), kProofPaths.end(), path) != kProofPaths.end();
}

std::filesystem::path deviceSignerExecutable(const std::filesystem::path& resourceDirectory) {
  return resourceDirectory.parent_path() / "Helpers/VorluneDeviceSigner.app/Contents/MacOS/VorluneDeviceSigner";
}

platform::HttpHeaders ProofHeaders::headers() const {
  return {{"X-Vorlune-Body-SHA256", bodySha256},
          {"X-Vorlune-Proof-Timestamp", timestamp},
          {"X-Vorlune-Proof-Nonce", nonce},
          {"X-Vorlune-Proof-Signature", signature}};
}

DeviceSigner::Seams DeviceSigner::systemSeams() {
  Seams seams;
  seams.secondsSinceEpoch = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  seams.secureRandom = fillSecureRandom;
  return seams;
}

DeviceSigner::DeviceSigner(platform::Launcher& launcher, std::optional<std::filesystem::path> executable,
                           std::string installationId, Seams seams)
    : launcher_(launcher),
      executable_(std::move(executable)),
      installationId_(std::move(installationId)),
      seams_(std::move(seams)) {}

Result<std::optional<std::string>, SystemError> DeviceSigner::run(const std::vector<std::string>& arguments,
                                                                  std::size_t outputLimit) const {
  platform::LaunchSpec spec;
  // The program path is repeated as the first argument, ahead of the caller's arguments; callers
  // must have checked that executable_ is present.
  spec.program = executable_->string();
  spec.arguments = {spec.program};
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  spec.environment = {kSignerEnvironment};
  // No standard input; standard error, which nobody reads, goes nowhere so it can never fill a pipe.
  spec.streams = {platform::StreamSetup::null(), platform::StreamSetup::pipe(), platform::StreamSetup::null()};
  VORLUNE_ASSIGN_OR_RETURN(std::unique_ptr<platform::Child> child, launcher_.launch(spec));
  return collectOutput(*child, outputLimit, seams_.timeLimit);
}

Result<DeviceKeyRegistration, SignerFailure> DeviceSigner::deviceKeyRegistration() const {
  if (!executable_) return SignerFailure{HostError::of(HostError::Kind::serviceUnavailable)};
  auto output = run({"public-key", "--installation-id", installationId_}, kPublicKeyOutputLimit);
  if (!output) return SignerFailure{std::move(output).error()};
  // No output and empty output both count as a key failure, as does an answer the parser rejects.
  if (!*output || (*output)->empty()) return SignerFailure{keyFailure()};
  auto answer = formats::parsePublicKeyAnswer(**output);
  if (!answer) return SignerFailure{keyFailure()};
  return std::move(*answer);
}

Result<ProofHeaders, SignerFailure> DeviceSigner::installationProofHeaders(std::string_view path,
                                                                           std::string_view body) const {
  // An unlisted path and an absent executable both answer invalidBridgeRequest before any random
  // bytes are drawn or the signer runs.
  if (!isProofPath(path) || !executable_) return SignerFailure{HostError::of(HostError::Kind::invalidBridgeRequest)};
  std::array<std::uint8_t, 32> random{};
  if (!seams_.secureRandom(random)) return SignerFailure{HostError::of(HostError::Kind::serviceLaunch)};
  ProofHeaders headers;
  headers.nonce = base64url_encode(random);
  // The raw random bytes are cleared once encoded; only the nonce text keeps them.
  random.fill(0);
  // The digest covers exactly the bytes that will be sent; 32 digest bytes give 64 hex characters.
  headers.bodySha256 = to_hex(sha256(body));
  headers.timestamp = std::to_string(seams_.secondsSinceEpoch());
  // Nonce and timestamp are checked before they become command-line arguments, so a faulty seam
  // fails here as serviceLaunch instead of reaching the signer.
  if (!matchesNonce(headers.nonce) || !matchesTimestamp(headers.timestamp)) {
    return SignerFailure{HostError::of(HostError::Kind::serviceLaunch)};
  }
  // Every proof signs method POST, with the same digest, timestamp and nonce that the returned
  // headers carry.
  auto output = run({"sign", "--method", "POST", "--path", std::string(path), "--body-sha256", headers.bodySha256,
                     "--timestamp", headers.timestamp, "--nonce", headers.nonce, "--installation-id", installationId_},
                    kSignatureOutputLimit);
  if (!output) return SignerFailure{std::move(output).error()};
  if (!*output || (*output)->empty()) return SignerFailure{proofFailure()};
  auto answer = formats::parseSignatureAnswer(**output);
  if (!answer) return SignerFailure{proofFailure()};
  headers.signature = std::move(answer->signature);
  return headers;
}

}  // namespace vorlune::desktop
