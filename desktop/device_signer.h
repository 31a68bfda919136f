#pragma once
// The application's side of the device signer: its "public-key" answer (the installation key's
// registration) and installation proofs of product requests, turned into four request headers.
// Each call starts the signer afresh and blocks until it has ended; callers run it off the main queue.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "desktop/host_error.h"
#include "formats/signer_answers/signer_answers.h"
#include "formats/signer_requests/signer_requests.h"
#include "platform/http/http_client.h"
#include "platform/process/launcher.h"

namespace vorlune::desktop {

// The request paths a proof may be asked for; a path must equal one entry exactly.
inline constexpr std::span<const std::string_view, 8> kProofPaths = formats::kApplicationProofPaths;
bool isProofPath(std::string_view path);

// The signer's executable: beside the resource folder, in Helpers/VorluneDeviceSigner.app.
std::filesystem::path deviceSignerExecutable(const std::filesystem::path& resourceDirectory);

using DeviceKeyRegistration = formats::PublicKeyAnswer;

// The four installation proof headers of one signer run.
struct ProofHeaders {
  std::string bodySha256;  // X-Vorlune-Body-SHA256
  std::string timestamp;   // X-Vorlune-Proof-Timestamp, 10 decimal digits
  std::string nonce;       // X-Vorlune-Proof-Nonce, 43 base64url characters
  std::string signature;   // X-Vorlune-Proof-Signature, 86 base64url characters

  platform::HttpHeaders headers() const;
};

// A HostError, or the platform's error when the signer could not be started at all.
using SignerFailure = std::variant<HostError, SystemError>;

class DeviceSigner {
 public:
  struct Seams {
    std::function<std::int64_t()> secondsSinceEpoch;            // the proof time
    std::function<bool(std::span<std::uint8_t>)> secureRandom;  // the nonce
    std::chrono::milliseconds timeLimit{30'000};                // a signer that runs longer has failed
  };
  static Seams systemSeams();

  // `executable` absent: the service is not started (or already stopped).
  DeviceSigner(platform::Launcher& launcher, std::optional<std::filesystem::path> executable,
               std::string installationId, Seams seams = systemSeams());

  Result<DeviceKeyRegistration, SignerFailure> deviceKeyRegistration() const;
  // `body` is exactly what will be sent as the request body.
  Result<ProofHeaders, SignerFailure> installationProofHeaders(std::string_view path, std::string_view body) const;

 private:
  // The signer's standard output, read while it runs; none for any failure after the start.
  Result<std::optional<std::string>, SystemError> run(const std::vector<std::string>& arguments,
                                                      std::size_t outputLimit) const;

  platform::Launcher& launcher_;
  std::optional<std::filesystem::path> executable_;
  std::string installationId_;
  Seams seams_;
};

}  // namespace vorlune::desktop
