/*
 * Runs one broker command per call. run splits the arguments into unique --name value pairs, picks
 * the handler whose word matches the first argument and whose set of needed options matches
 * exactly, and the handler validates its inputs, asks the backend for keys or the recovery item,
 * and builds one compact JSON answer with Answer. The answer is handed to the writer only as the
 * handler's last step, so a throw before that point writes nothing. Secret-bearing text is held in
 * ZeroizingBytes or wiped with commonZeroize before the write. readInputFrom, p256Identity and
 * signRaw are shared helpers that turn bad input, keys or signatures into thrown failures.
 */
#include "signer/broker/broker.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "common/text.h"
#include "common/sha256.h"
#include "platform/files/descriptor_io.h"
#include "signer/broker/failures.h"
#include "signer/broker/message_checks.h"

namespace vorlune::signer::RavaveDozizedNativeBroker {

namespace {

using Options = std::map<std::string, std::string>;
using Pattern = bool (*)(std::string_view);

// Shared by both signing commands, so sign and installation-sign answers carry the same format
// value.
constexpr const char* kSignatureFormat = "vorlune-ravave-dozized-native-signature";

[[noreturn]] void fail(RavaveDozizedBrokerError code) { throw BrokerFailure(code); }

// Views the bytes as text without copying; the view is only valid while the bytes live.
std::string_view asText(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string hexDigest(std::span<const std::uint8_t> bytes) { return sha256_hex(bytes); }

bool isAscii(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

bool allZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Compact JSON answer written straight into a buffer that is zeroed after use. Members are
// written in the order given, which callers keep ascending; no value needs an escape.
class Answer {
 public:
  Answer& open() { return put("{"); }
  // Clearing first_ after a closing brace makes the next key in the enclosing object start with a
  // comma.
  Answer& close() { first_ = false; return put("}"); }
  Answer& key(std::string_view name) {
    if (!first_) put(",");
    first_ = false;
    return put("\"").put(name).put("\":");
  }
  Answer& text(std::string_view name, std::string_view value) { return key(name).put("\"").put(value).put("\""); }
  Answer& integer(std::string_view name, int value) { return key(name).put(std::to_string(value)); }
  Answer& boolean(std::string_view name, bool value) { return key(name).put(value ? "true" : "false"); }
  // Sets first_ so the nested object's first member has no leading comma: with members already
  // written, object("o"), text("a","b"), close() appends ,"o":{"a":"b"}.
  Answer& object(std::string_view name) { key(name).put("{"); first_ = true; return *this; }
  // Appends the line feed that ends the single answer line and hands out the buffer itself, which
  // stays owned by the Answer.
  ZeroizingBytes& finish() { put("\n"); return bytes_; }

 private:
  Answer& put(std::string_view piece) {
    bytes_.append(piece);
    return *this;
  }
  ZeroizingBytes bytes_;
  bool first_ = true;
};

// Hands the answer to the writer; the buffer is zeroed when the Answer goes away, whether the
// writer succeeded or not.
void emit(Answer& answer, const WriteOutput& writeOutput) { writeOutput(answer.finish().view()); }

void writeIdentity(Answer& a, std::string_view name, const CommonP256Identity& id) {
  a.object(name).text("assurance", id.assurance).text("fingerprint", id.fingerprint)
      .text("public_key", id.publicKey).close();
}

// Only arguments[0] is the command word; the rest must be --name value pairs, each name at most
// once and each value non-empty.
Options parseOptions(const std::vector<std::string>& arguments) {
  if (arguments.empty()) fail(RavaveDozizedBrokerError::invalidArguments);
  // An odd count after the word leaves a name with no value: ["cmd","--a","x"] leaves 2 and
  // passes, ["cmd","--a"] leaves 1 and fails.
  if ((arguments.size() - 1) % 2 != 0) fail(RavaveDozizedBrokerError::invalidArguments);
  Options options;
  for (std::size_t i = 1; i + 1 < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    const std::string& value = arguments[i + 1];
    if (name.rfind("--", 0) != 0) fail(RavaveDozizedBrokerError::invalidArguments);
    if (options.count(name) != 0) fail(RavaveDozizedBrokerError::invalidArguments);
    if (value.empty()) fail(RavaveDozizedBrokerError::invalidArguments);
    options.emplace(name, value);
  }
  return options;
}

// Fails with invalidArguments both when the option is absent and when its value does not match the
// pattern, so callers only ever receive a matching value.
const std::string& required(const Options& options, const std::string& name, Pattern pattern) {
  const auto found = options.find(name);
  if (found == options.end() || !pattern(found->second)) fail(RavaveDozizedBrokerError::invalidArguments);
  return found->second;
}

// A 43-character text that decodes to 32 bytes of which at least one is not zero.
bool decodesTo32NonzeroBytes(std::string_view text) {
  // Asks for 32 bytes and accepts only a result of exactly 32; a decoding failure or any other
  // length rejects the text.
  const std::optional<ZeroizingBytes> decoded = decodeBase64URL(text, 32, true);
  return decoded && decoded->size() == 32;
}

void identityCommand(const Options& options, const RavaveDozizedBackend& backend, const ReadInput&,
                     const WriteOutput& writeOutput) {
  const std::string& installationID = required(options, "--installation-id", isLowerUUID);
  // p256Identity further down fails with keyUnavailable if this entry holds no key.
  const RavaveDozizedNativeKey installation = backend.installationKey(installationID);
  // The signing key is created before the transport key: a failure creating the transport key
  // leaves the new signing key behind, which the next run finds.
  const RavaveDozizedNativeKey signing = backend.signingKey(true);
  // Both key requests here pass true, while the sign and shared-secret commands pass false.
  const X25519PrivateKey transport = backend.transportKey(true);
  const std::vector<std::uint8_t> transportPublic = transport.rawPublic();
  // A transport public key that is not 32 bytes or is all zero is treated as an unusable key.
  if (transportPublic.size() != 32 || allZero(transportPublic)) fail(RavaveDozizedBrokerError::keyUnavailable);
  const CommonP256Identity signingIdentity = p256Identity(signing);
  const CommonP256Identity installationIdentity = p256Identity(installation);

  // Top-level members are written in ascending order: common_signing_key, format, installation_id,
  // installation_signing_key, schema_version, transport_key.
  Answer a;
  a.open();
  writeIdentity(a, "common_signing_key", signingIdentity);
  a.text("format", "vorlune-ravave-dozized-native-identity").text("installation_id", installationID);
  writeIdentity(a, "installation_signing_key", installationIdentity);
  a.integer("schema_version", 1);
  // The transport fingerprint is the hex SHA-256 of the 32 raw public bytes, the same digest the
  // P-256 identities use over their 65-byte points.
  a.object("transport_key").text("fingerprint", hexDigest(transportPublic))
      .text("public_key", base64url_encode(transportPublic)).close();
  a.close();
  emit(a, writeOutput);
}

void emitSignature(std::array<std::uint8_t, 64>& signature, const WriteOutput& writeOutput) {
  std::string encoded = base64url_encode(signature);
  Answer a;
  a.open().text("format", kSignatureFormat).integer("schema_version", 1).text("signature", encoded).close();
  // The encoded copy has already been appended to the answer, so it can be wiped before the write.
  commonZeroize(encoded);
  // The raw signature is wiped here, so the caller's array is zeroed once this returns or throws.
  commonZeroize(std::span<std::uint8_t>(signature));
  emit(a, writeOutput);
}

void signCommand(const Options&, const RavaveDozizedBackend& backend, const ReadInput& readInput,
                 const WriteOutput& writeOutput) {
  const ZeroizingBytes message = readInput(kMaximumMessageBytes);  // zeroed on every path
  const RavaveDozizedNativeKey signing = backend.signingKey(false);
  const CommonP256Identity identity = p256Identity(signing);
  // Only messages the check accepts for this signing key's fingerprint and public key are signed;
  // anything else is invalidArguments.
  if (!validCommonSigningMessage(message.view(), identity.fingerprint, identity.publicKey)) {
    fail(RavaveDozizedBrokerError::invalidArguments);
  }
  // signing.key is known to be set here because p256Identity above throws keyUnavailable when it
  // is not.
  std::array<std::uint8_t, 64> signature = signRaw(*signing.key, message.view());
  emitSignature(signature, writeOutput);
}

void installationSignCommand(const Options& options, const RavaveDozizedBackend& backend, const ReadInput&,
                             const WriteOutput& writeOutput) {
  const std::string& installationID = required(options, "--installation-id", isLowerUUID);
  const std::string& bodyDigest = required(options, "--body-sha256", isLowerHex64);
  const std::string& timestamp = required(options, "--timestamp", isTenDigits);
  const std::string& nonce = required(options, "--nonce", isBase64URLText43);
  // The pattern checks only the text's shape; this also requires it to decode to 32 bytes.
  if (!decodesTo32NonzeroBytes(nonce)) fail(RavaveDozizedBrokerError::invalidArguments);

  std::string proof;
  // The proof is seven lines, each ended by a line feed including the last: the fixed tag, method
  // and path, then body digest, timestamp, nonce and installation id as given.
  for (const std::string_view line : {std::string_view("vorlune-installation-proof-v1"), std::string_view("POST"),
                                      std::string_view("/v1/compute/admission"), std::string_view(bodyDigest),
                                      std::string_view(timestamp), std::string_view(nonce),
                                      std::string_view(installationID)}) {
    proof.append(line);
    proof.push_back('\n');
  }
  const std::span<const std::uint8_t> proofBytes(reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size());
  // Any non-ASCII byte in the assembled proof rejects the request before anything is signed.
  if (!isAscii(proofBytes)) fail(RavaveDozizedBrokerError::invalidArguments);

  const RavaveDozizedNativeKey installation = backend.installationKey(installationID);
  // A missing installation key is reported as signatureFailed here, whereas the identity command
  // reports it as keyUnavailable.
  if (!installation.key) fail(RavaveDozizedBrokerError::signatureFailed);
  std::array<std::uint8_t, 64> signature = signRaw(*installation.key, proofBytes);
  emitSignature(signature, writeOutput);
}

void sharedSecretCommand(const Options& options, const RavaveDozizedBackend& backend, const ReadInput&,
                         const WriteOutput& writeOutput) {
  const std::string& peerText = required(options, "--peer-public-key", isBase64URLText43);
  // The peer key must decode to exactly 32 raw bytes before it becomes an X25519 public key.
  const std::optional<ZeroizingBytes> peerBytes = decodeBase64URL(peerText, 32, true);
  if (!peerBytes || peerBytes->size() != 32) fail(RavaveDozizedBrokerError::invalidArguments);
  const X25519PublicKey peer = X25519PublicKey::fromRaw(peerBytes->view());
  const X25519PrivateKey transport = backend.transportKey(false);
  const ZeroizingBytes secret = transport.agree(peer);  // zeroed on every path
  // An agreed secret that is not 32 bytes or is all zero is refused as signatureFailed and never
  // written.
  if (secret.size() != 32 || allZero(secret.view())) fail(RavaveDozizedBrokerError::signatureFailed);

  std::string encoded = base64url_encode(secret.view());
  Answer a;
  a.open().text("format", "vorlune-ravave-dozized-shared-secret").integer("schema_version", 1)
      .text("shared_secret", encoded).close();
  // The base64url copy is wiped once the answer holds it; the answer buffer itself is zeroed when
  // a goes away.
  commonZeroize(encoded);
  emit(a, writeOutput);
}

void recoveryReadCommand(const Options& options, const RavaveDozizedBackend& backend, const ReadInput&,
                         const WriteOutput& writeOutput) {
  // The option must be present and a lower-case UUID; the item read is always the fixed
  // kRecoveryAccount.
  required(options, "--installation-id", isLowerUUID);
  const std::optional<platform::SecretBytes> item = backend.readRecovery(kRecoveryAccount);  // wiped by its owner
  Answer a;
  a.open().text("format", "vorlune-ravave-dozized-recovery-token");
  if (!item) {
    a.boolean("present", false);
  } else {
    const std::span<const std::uint8_t> bytes = item->span();
    // A stored item that is not 43 ASCII characters decoding to 32 bytes is reported as
    // keyUnavailable, since the caller supplied nothing wrong.
    if (bytes.size() != 43 || !isAscii(bytes) || !decodesTo32NonzeroBytes(asText(bytes))) {
      fail(RavaveDozizedBrokerError::keyUnavailable);
    }
    a.boolean("present", true).text("recovery_token", asText(bytes));
  }
  // Keeps members ascending: format, present, recovery_token when stored, then schema_version.
  a.integer("schema_version", 1).close();
  emit(a, writeOutput);
}

void recoveryWriteCommand(const Options& options, const RavaveDozizedBackend& backend, const ReadInput& readInput,
                          const WriteOutput& writeOutput) {
  required(options, "--installation-id", isLowerUUID);
  const ZeroizingBytes input = readInput(kRecoveryInputBytes);  // zeroed on every path
  // Input must be exactly the 43-character token plus one line feed; readInput already refuses
  // more than 44 bytes, so this catches shorter input and a missing line feed.
  if (input.size() != 44 || input[43] != 0x0A) fail(RavaveDozizedBrokerError::invalidArguments);
  const std::span<const std::uint8_t> token = input.view().first(43);
  // Only the 43 characters before the line feed are checked and stored.
  if (!isAscii(token) || !decodesTo32NonzeroBytes(asText(token))) fail(RavaveDozizedBrokerError::invalidArguments);
  // The token is stored before any answer is built, so a store failure throws and nothing is
  // written.
  backend.writeRecovery(kRecoveryAccount, token);
  Answer a;
  a.open().text("format", "vorlune-ravave-dozized-recovery-token-write").integer("schema_version", 1)
      .boolean("stored", true).close();
  emit(a, writeOutput);
}

// Each command word with the options it takes (all of them required) and its handler.
struct Command {
  std::string_view word;
  std::set<std::string> needs;
  void (*handler)(const Options&, const RavaveDozizedBackend&, const ReadInput&, const WriteOutput&);
};

// Built once on first call and shared by every run.
const std::array<Command, 6>& commands() {
  static const std::array<Command, 6> kCommands{{
      {"ravave-dozized-identity", {"--installation-id"}, identityCommand},
      {"ravave-dozized-sign", {}, signCommand},
      {"ravave-dozized-installation-sign", {"--installation-id", "--body-sha256", "--timestamp", "--nonce"},
       installationSignCommand},
      {"ravave-dozized-x25519-shared-secret", {"--peer-public-key"}, sharedSecretCommand},
      {"ravave-dozized-recovery-read", {"--installation-id"}, recoveryReadCommand},
      {"ravave-dozized-recovery-write", {"--installation-id"}, recoveryWriteCommand},
  }};
  return kCommands;
}

}  // namespace

void run(const std::vector<std::string>& arguments, const RavaveDozizedBackend& backend,
         const ReadInput& readInput, const WriteOutput& writeOutput) {
  // Options are parsed before the command word is looked up, so malformed pairs fail even for an
  // unknown word.
  const Options options = parseOptions(arguments);
  const auto& table = commands();
  // arguments[0] exists because parseOptions has already refused an empty list.
  const auto command = std::find_if(table.begin(), table.end(),
                                    [&](const Command& known) { return known.word == arguments[0]; });
  if (command == table.end()) fail(RavaveDozizedBrokerError::invalidArguments);
  std::set<std::string> names;
  for (const auto& [name, value] : options) names.insert(name);
  // The given names must equal needs exactly: a missing or an extra option both fail, so sign
  // accepts no options at all.
  if (names != command->needs) fail(RavaveDozizedBrokerError::invalidArguments);
  command->handler(options, backend, readInput, writeOutput);
}

ZeroizingBytes readInputFrom(int fd, std::int64_t maximumBytes) {
  // A limit below one can never be met, since empty input is refused below.
  if (maximumBytes < 1) fail(RavaveDozizedBrokerError::invalidArguments);
  ZeroizingBytes buffer;
  std::array<std::uint8_t, kInputChunkBytes> chunk;
  while (true) {
    const std::int64_t remaining = maximumBytes - static_cast<std::int64_t>(buffer.size());
    // Asking for one byte past the room left catches overlong input: with maximumBytes 44 and 44
    // already read, remaining is 0 and want is 1, so any further byte fails while end of input
    // ends the loop.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining + 1, kInputChunkBytes));
    const ssize_t got = platform::retryOnInterrupt([&] { return ::read(fd, chunk.data(), want); });
    if (got < 0) {
      commonZeroize(std::span<std::uint8_t>(chunk));
      throw StreamFailure();
    }
    if (got == 0) break;
    // got can exceed remaining only by the one extra byte asked for; the chunk is wiped before the
    // failure is thrown.
    if (got > remaining) {
      commonZeroize(std::span<std::uint8_t>(chunk));
      fail(RavaveDozizedBrokerError::invalidArguments);
    }
    buffer.append(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
    // Only the bytes just copied out are wiped here; the whole chunk is wiped once more after the
    // loop.
    commonZeroize(std::span<std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
  }
  commonZeroize(std::span<std::uint8_t>(chunk));
  // Empty input is refused, so a successful read holds 1 to maximumBytes bytes.
  if (buffer.empty()) fail(RavaveDozizedBrokerError::invalidArguments);
  return buffer;
}

ZeroizingBytes readStandardInput(std::int64_t maximumBytes) { return readInputFrom(STDIN_FILENO, maximumBytes); }

void writeStandardOutput(std::span<const std::uint8_t> bytes) {
  if (!platform::writeAll(STDOUT_FILENO, bytes)) throw StreamFailure();
}

CommonP256Identity p256Identity(const RavaveDozizedNativeKey& key) {
  // An entry with no key behind it is keyUnavailable before any public point is asked for.
  if (!key.key) fail(RavaveDozizedBrokerError::keyUnavailable);
  const std::optional<std::vector<std::uint8_t>> point = key.key->publicPoint();
  // Only a 65-byte uncompressed point with leading byte 0x04 is accepted; a 33-byte compressed
  // form fails.
  if (!point || point->size() != 65 || (*point)[0] != 0x04) fail(RavaveDozizedBrokerError::keyUnavailable);
  return CommonP256Identity{key.assurance, hexDigest(*point), base64url_encode(*point)};
}

std::array<std::uint8_t, 64> signRaw(const platform::PrivateKey& key, std::span<const std::uint8_t> message) {
  // The platform key returns a DER ECDSA signature, converted below to a fixed 64-byte r || s.
  const std::optional<std::vector<std::uint8_t>> der = key.signSha256Der(message);
  if (!der) fail(RavaveDozizedBrokerError::signatureFailed);
  const unsigned char* p = der->data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())), &ECDSA_SIG_free);
  // Requiring the parser to have consumed every byte refuses trailing data after the DER sequence.
  if (!parsed || p != der->data() + der->size()) fail(RavaveDozizedBrokerError::signatureFailed);
  const BIGNUM* r = ECDSA_SIG_get0_r(parsed.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(parsed.get());
  std::array<std::uint8_t, 64> raw{};
  // Each of r and s is left-padded to 32 bytes: an r of 31 bytes gets one leading zero, and
  // BN_bn2binpad returns -1 for a value needing more than 32, which fails.
  if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32) {
    fail(RavaveDozizedBrokerError::signatureFailed);
  }
  return raw;
}

}  // namespace vorlune::signer::RavaveDozizedNativeBroker
