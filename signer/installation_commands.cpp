/*
 * Parses and runs the installation commands. parseInstallationCommand takes the command word and
 * option pairs and requires exactly the option set of that word. runInstallationCommand then sends
 * "public-key" or "sign" down its own path. Both paths authorise the parent first, then open the
 * keychain and find or create the installation key. "sign" builds the seven-line proof from the
 * options, signs it, and turns the DER signature into 64 raw bytes for the answer line. Every
 * refusal throws through fail with a SignerError, so nothing is returned on a failure.
 */
#include "signer/installation_commands.h"

#include <algorithm>
#include <set>

#include "common/text.h"
#include "common/sha256.h"
#include "formats/signer_answers/signer_answers.h"
#include "formats/signer_requests/signer_requests.h"
#include "signer/installation_key.h"
#include "signer/signer_error.h"

namespace vorlune::signer {

namespace {

constexpr const char* kDesktopApplication = "app.vorlune.local";
constexpr const char* kDesktopService = "app.vorlune.local.runtime";

// The value patterns use only anchors, classes, fixed repetition and alternation, so each is
// matched by a direct check of the whole value.
bool allOf(const std::string& value, std::size_t length, bool (*allowed)(char)) {
  // A wrong length fails before any character is looked at; the value must be made up only of
  // characters that `allowed` accepts.
  if (value.size() != length) return false;
  for (char c : value) {
    if (!allowed(c)) return false;
  }
  return true;
}
bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The base64url alphabet: A-Z, a-z, 0-9, '_' and '-', with no padding character.
bool isBase64UrlCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '-';
}

bool matchesMethod(const std::string& value) { return value == "POST"; }
bool matchesBodySha256(const std::string& value) { return allOf(value, 64, isLowerHexDigit); }
bool matchesTimestamp(const std::string& value) { return allOf(value, 10, isDigit); }
bool matchesNonce(const std::string& value) { return allOf(value, 43, isBase64UrlCharacter); }

const std::set<std::string>& optionSet(const std::string& word) {
  static const std::set<std::string> publicKey = {"--installation-id"};
  static const std::set<std::string> sign = {"--method",    "--path",  "--body-sha256",
                                             "--timestamp", "--nonce", "--installation-id"};
  // Any word other than "sign" gets the one-option set; parseInstallationCommand has already
  // limited the word to "public-key" or "sign".
  return word == "sign" ? sign : publicKey;
}

std::string runPublicKey(const InstallationCommand& command, const InstallationServices& services) {
  // The parent check comes before the keychain is opened, so a refused caller never reaches the
  // key.
  services.authorizeParent(kDesktopApplication);
  auto keychain = services.openKeychain();
  if (!keychain) fail(SignerError::keyUnavailable);
  const InstallationKey key = loadOrCreateKey(*keychain, command.options.at("--installation-id"));
  auto point = key.key->publicPoint();
  // Only a 65-byte uncompressed point, led by the 0x04 byte, is published; anything else counts as
  // an unavailable key.
  if (!point || point->size() != 65 || (*point)[0] != 0x04) fail(SignerError::keyUnavailable);
  return formats::publicKeyAnswerText(*point, key.assurance);
}

std::string runSign(const InstallationCommand& command, const InstallationServices& services) {
  const auto& o = command.options;
  // Method and path are checked before the parent check because the parent expected depends on the
  // path.
  if (!matchesMethod(o.at("--method"))) fail(SignerError::invalidArguments);
  if (!matchesRequestPath(o.at("--path"))) fail(SignerError::invalidArguments);
  services.authorizeParent(expectedParentForPath(o.at("--path")));
  auto keychain = services.openKeychain();
  if (!keychain) fail(SignerError::keyUnavailable);
  // The key is found or created before the remaining checks, so a request that fails them
  // may still leave a new installation key behind.
  const InstallationKey key = loadOrCreateKey(*keychain, o.at("--installation-id"));
  if (!matchesBodySha256(o.at("--body-sha256"))) fail(SignerError::invalidArguments);
  if (!matchesTimestamp(o.at("--timestamp"))) fail(SignerError::invalidArguments);
  if (!matchesNonce(o.at("--nonce"))) fail(SignerError::invalidArguments);
  const std::string proof = installationProof(o.at("--method"), o.at("--path"), o.at("--body-sha256"),
                                              o.at("--timestamp"), o.at("--nonce"), o.at("--installation-id"));
  // Every byte of the finished proof must be 7-bit ASCII, whatever field it comes from; one byte
  // above 0x7F refuses the whole request before anything is signed.
  for (unsigned char c : proof) {
    if (c > 0x7F) fail(SignerError::invalidArguments);
  }
  auto der = key.key->signSha256Der(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size()));
  if (!der) fail(SignerError::signatureFailed);
  // The key gives a DER signature; the answer carries it as r || s, 64 bytes.
  auto raw = rawECDSASignature(*der);
  if (!raw) fail(SignerError::signatureFailed);
  return formats::signatureAnswerText(*raw);
}

}  // namespace

// Example: "123e4567-e89b-42d3-a456-426614174000" passes, with '4' at index 14 and 'a' at index
// 19; an upper-case hex digit anywhere fails it.
bool matchesInstallationId(const std::string& value) {
  // 8-4-4-4-12 lower-case hex, version digit 1 to 5, variant digit 8, 9, a or b.
  if (value.size() != 36) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? value[i] != '-' : !isLowerHexDigit(value[i])) return false;
  }
  return value[14] >= '1' && value[14] <= '5' &&
         (value[19] == '8' || value[19] == '9' || value[19] == 'a' || value[19] == 'b');
}

bool matchesRequestPath(const std::string& value) {
  // Only an exact match with an entry of kSignRequestPaths is accepted; prefixes and variants are
  // not.
  return std::ranges::find(formats::kSignRequestPaths, value) != formats::kSignRequestPaths.end();
}

const char* expectedParentForPath(const std::string& path) {
  // rfind with position 0 is a starts-with test. Example: a path beginning "/v1/league/" expects
  // the desktop application; every other path expects the desktop service.
  return path.rfind("/v1/league/", 0) == 0 ? kDesktopApplication : kDesktopService;
}

std::string installationProof(const std::string& method, const std::string& path, const std::string& bodySha256,
                              const std::string& timestamp, const std::string& nonce,
                              const std::string& installationId) {
  // Fields go in a fixed order after the version line, each ending in a line feed, the last one
  // included, so the proof always ends in "\n".
  return std::string("vorlune-installation-proof-v1\n") + method + "\n" + path + "\n" + bodySha256 + "\n" + timestamp +
         "\n" + nonce + "\n" + installationId + "\n";
}

// Argument 0 is skipped, argument 1 is the word, and the rest must come in name-value pairs.
// Example: "sign" takes six options, so exactly 14 arguments are accepted.
InstallationCommand parseInstallationCommand(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) fail(SignerError::invalidArguments);
  InstallationCommand command;
  command.word = arguments[1];
  if (command.word != "public-key" && command.word != "sign") fail(SignerError::invalidArguments);
  if ((arguments.size() - 2) % 2 != 0) fail(SignerError::invalidArguments);
  for (std::size_t i = 2; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    const std::string& value = arguments[i + 1];
    // Each name must begin with "--", appear only once and carry a non-empty value.
    if (name.rfind("--", 0) != 0 || command.options.count(name) != 0 || value.empty()) {
      fail(SignerError::invalidArguments);
    }
    command.options.emplace(name, value);
  }
  std::set<std::string> names;
  for (const auto& [name, value] : command.options) names.insert(name);
  // The names must equal the word's set exactly, so an unknown option fails as surely as a missing
  // one.
  if (names != optionSet(command.word)) fail(SignerError::invalidArguments);
  // Both words need "--installation-id", so the at() lookup always finds it here.
  if (!matchesInstallationId(command.options.at("--installation-id"))) fail(SignerError::invalidArguments);
  return command;
}

std::string runInstallationCommand(const InstallationCommand& command, const InstallationServices& services) {
  // The word is known to be "public-key" or "sign", so anything other than "sign" is "public-key".
  return command.word == "sign" ? runSign(command, services) : runPublicKey(command, services);
}

}  // namespace vorlune::signer
