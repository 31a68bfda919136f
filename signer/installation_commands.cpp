#include "signer/installation_commands.h"

#include <regex>
#include <set>

#include "common/base64url.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "signer/installation_key.h"
#include "signer/signer_error.h"

namespace vorlune::signer {

namespace {

constexpr const char* kDesktopApplication = "app.vorlune.local";
constexpr const char* kDesktopService = "app.vorlune.local.runtime";

bool search(const std::string& value, const char* pattern) {
  return std::regex_search(value, std::regex(pattern, std::regex::ECMAScript));
}

const std::set<std::string>& optionSet(const std::string& word) {
  static const std::set<std::string> publicKey = {"--installation-id"};
  static const std::set<std::string> sign = {"--method",    "--path",  "--body-sha256",
                                             "--timestamp", "--nonce", "--installation-id"};
  return word == "sign" ? sign : publicKey;
}

std::string publicKeyAnswer(const std::vector<std::uint8_t>& point, const std::string& assurance) {
  return std::string("{\"format\":\"vorlune-installation-key\",\"schema\":1,\"public_key\":\"") +
         base64url_encode(point) + "\",\"fingerprint\":\"" + sha256_hex(point) + "\",\"assurance\":\"" + assurance +
         "\"}";
}

std::string signatureAnswer(const std::array<std::uint8_t, 64>& signature) {
  return std::string("{\"format\":\"vorlune-installation-signature\",\"schema\":1,\"signature\":\"") +
         base64url_encode(signature) + "\"}";
}

std::string runPublicKey(const InstallationCommand& command, const InstallationServices& services) {
  services.authorizeParent(kDesktopApplication);
  auto keychain = services.openKeychain();
  if (!keychain) fail(SignerError::keyUnavailable);
  const InstallationKey key = loadOrCreateKey(*keychain, command.options.at("--installation-id"));
  auto point = key.key->publicPoint();
  if (!point || point->size() != 65 || (*point)[0] != 0x04) fail(SignerError::keyUnavailable);
  return publicKeyAnswer(*point, key.assurance);
}

std::string runSign(const InstallationCommand& command, const InstallationServices& services) {
  const auto& o = command.options;
  if (!search(o.at("--method"), "^POST$")) fail(SignerError::invalidArguments);
  if (!matchesRequestPath(o.at("--path"))) fail(SignerError::invalidArguments);
  services.authorizeParent(expectedParentForPath(o.at("--path")));
  auto keychain = services.openKeychain();
  if (!keychain) fail(SignerError::keyUnavailable);
  // The key is found or created before the remaining checks, so a request that fails them
  // may still leave a new installation key behind.
  const InstallationKey key = loadOrCreateKey(*keychain, o.at("--installation-id"));
  if (!search(o.at("--body-sha256"), "^[0-9a-f]{64}$")) fail(SignerError::invalidArguments);
  if (!search(o.at("--timestamp"), "^[0-9]{10}$")) fail(SignerError::invalidArguments);
  if (!search(o.at("--nonce"), "^[A-Za-z0-9_-]{43}$")) fail(SignerError::invalidArguments);
  const std::string proof = installationProof(o.at("--method"), o.at("--path"), o.at("--body-sha256"),
                                              o.at("--timestamp"), o.at("--nonce"), o.at("--installation-id"));
  for (unsigned char c : proof) {
    if (c > 0x7F) fail(SignerError::invalidArguments);
  }
  auto der = key.key->signSha256Der(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size()));
  if (!der) fail(SignerError::signatureFailed);
  auto raw = rawECDSASignature(*der);
  if (!raw) fail(SignerError::signatureFailed);
  return signatureAnswer(*raw);
}

}  // namespace

bool matchesInstallationId(const std::string& value) {
  return search(value, "^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
}

bool matchesRequestPath(const std::string& value) {
  return search(value,
                "^(/v1/league/submissions|/v1/league/heartbeats|/v1/protected-storage/status|"
                "/v1/protected-storage/custody/prepare|/v1/protected-storage/custody/commit|"
                "/v1/protected-storage/custody/restore|/v1/protected-storage/custody/release|"
                "/v1/feedback|/v4/family-sessions)$");
}

const char* expectedParentForPath(const std::string& path) {
  return path.rfind("/v1/league/", 0) == 0 ? kDesktopApplication : kDesktopService;
}

std::string installationProof(const std::string& method, const std::string& path, const std::string& bodySha256,
                              const std::string& timestamp, const std::string& nonce,
                              const std::string& installationId) {
  return std::string("vorlune-installation-proof-v1\n") + method + "\n" + path + "\n" + bodySha256 + "\n" +
         timestamp + "\n" + nonce + "\n" + installationId + "\n";
}

InstallationCommand parseInstallationCommand(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) fail(SignerError::invalidArguments);
  InstallationCommand command;
  command.word = arguments[1];
  if (command.word != "public-key" && command.word != "sign") fail(SignerError::invalidArguments);
  if ((arguments.size() - 2) % 2 != 0) fail(SignerError::invalidArguments);
  for (std::size_t i = 2; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    const std::string& value = arguments[i + 1];
    if (name.rfind("--", 0) != 0 || command.options.count(name) != 0 || value.empty()) {
      fail(SignerError::invalidArguments);
    }
    command.options.emplace(name, value);
  }
  std::set<std::string> names;
  for (const auto& [name, value] : command.options) names.insert(name);
  if (names != optionSet(command.word)) fail(SignerError::invalidArguments);
  if (!matchesInstallationId(command.options.at("--installation-id"))) fail(SignerError::invalidArguments);
  return command;
}

std::string runInstallationCommand(const InstallationCommand& command, const InstallationServices& services) {
  return command.word == "sign" ? runSign(command, services) : runPublicKey(command, services);
}

}  // namespace vorlune::signer
