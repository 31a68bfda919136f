/*
 * Finds or creates the installation key and converts its signatures. loadOrCreateKey searches the
 * data-protection store first and then the legacy store under a tag made from the prefix and the
 * installation identifier, and creates a new key only when neither has one. Keys in the legacy
 * store are paired with a marker password item holding the SHA-256 of their public point.
 * rawECDSASignature, readLength and normalizeInteger turn a DER signature into fixed-width r || s
 * for the answer.
 */
#include "signer/installation_key.h"

#include "common/sha256.h"
#include "signer/signer_error.h"

namespace vorlune::signer {

using platform::KeychainStatus;
using platform::KeychainStore;

namespace {

std::vector<std::uint8_t> installationTag(const std::string& installationId) {
  // The tag is the prefix and the identifier as plain bytes. Example: identifier X gives the tag
  // "app.vorlune.local.installation-key.v1.X".
  const std::string text = kInstallationTagPrefix + installationId;
  return {text.begin(), text.end()};
}

// Key lookup in one store: the first key under the tag, or none when the store has none.
std::optional<platform::KeyItem> storedKey(platform::Keychain& keychain, const std::vector<std::uint8_t>& tag,
                                           KeychainStore store) {
  platform::KeyQuery query;
  query.store = store;
  query.applicationTag = tag;
  std::vector<platform::KeyItem> found;
  const KeychainStatus status = keychain.findKeys(query, &found);
  // Only "not found" means no key. Any other failure, or a success with an empty list or a null
  // key, throws rather than letting the caller go on to create a second key.
  if (status == KeychainStatus::itemNotFound) return std::nullopt;
  if (status != KeychainStatus::success || found.empty() || !found.front().key) fail(SignerError::keyUnavailable);
  return found.front();
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> legacyAccessMarker(const platform::PrivateKey& key) {
  auto point = key.publicPoint();
  if (!point) return std::nullopt;
  const auto digest = sha256(*point);
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

void markLegacyAccessCurrent(platform::Keychain& keychain, const platform::PrivateKey& key,
                             const std::string& installationId) {
  auto marker = legacyAccessMarker(key);
  if (!marker) fail(SignerError::keyUnavailable);
  platform::PasswordItem item;
  item.store = KeychainStore::legacy;
  item.service = kAccessMarkerService;
  // The account is the installation identifier, so each installation has its own marker.
  item.account = installationId;
  item.value = platform::SecretBytes(std::span<const std::uint8_t>(*marker));
  const KeychainStatus status = keychain.addPassword(item);
  if (status != KeychainStatus::success && status != KeychainStatus::duplicateItem) fail(SignerError::keyUnavailable);
}

InstallationKey loadOrCreateKey(platform::Keychain& keychain, const std::string& installationId) {
  // The transaction must be open before the first lookup, so the lookups and any creation below
  // all run under it.
  platform::KeychainTransaction transaction(keychain);
  if (!transaction.ok()) fail(SignerError::keyUnavailable);
  const auto tag = installationTag(installationId);

  if (auto found = storedKey(keychain, tag, KeychainStore::dataProtection)) {
    // Only a data-protection key whose token is the Secure Enclave token reports the
    // secure-enclave assurance; every other key reports keychain.
    const bool enclave = found->attributes.tokenId == kSecureEnclaveTokenId;
    return {found->key, enclave ? kAssuranceSecureEnclave : kAssuranceKeychain};
  }

  if (auto found = storedKey(keychain, tag, KeychainStore::legacy)) {
    platform::SecretBytes stored;
    const KeychainStatus status = keychain.findPassword(
        platform::PasswordQuery{KeychainStore::legacy, std::nullopt, kAccessMarkerService, installationId}, &stored);
    // Only success and "not found" go on; any other status throws.
    if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound) fail(SignerError::keyUnavailable);
    const auto current = legacyAccessMarker(*found->key);
    // The key is returned straight away only when a stored marker exists and equals the hash of
    // the key's current point.
    if (status == KeychainStatus::success && current &&
        stored == platform::SecretBytes(std::span<const std::uint8_t>(*current))) {
      return {found->key, kAssuranceKeychain};
    }
    // The file-based store has no per-item access lists, so there is nothing to reset here;
    // the marker still records that the key was seen by this program.
    markLegacyAccessCurrent(keychain, *found->key, installationId);
    return {found->key, kAssuranceKeychain};
  }

  platform::KeyCreation creation;
  // A new key is always created in the legacy store, so a created key always reports the keychain
  // assurance.
  creation.store = KeychainStore::legacy;
  creation.applicationTag = tag;
  creation.label = kInstallationKeyLabel;
  platform::KeyItem created;
  if (keychain.createKey(creation, &created) != KeychainStatus::success || !created.key) {
    fail(SignerError::keyUnavailable);
  }
  // The marker is written inside the same transaction that created the key.
  markLegacyAccessCurrent(keychain, *created.key, installationId);
  return {created.key, kAssuranceKeychain};
}

std::optional<std::size_t> readLength(std::span<const std::uint8_t> bytes, std::size_t& index) {
  if (index >= bytes.size()) return std::nullopt;
  const std::uint8_t first = bytes[index++];
  // Short form: a first byte below 0x80 is the length itself.
  if (first < 0x80) return first;
  const std::size_t count = first & 0x7F;
  // Long form allows only 0x81 or 0x82, i.e. one or two length bytes; 0x80 and longer forms are
  // refused, as is a count that runs past the end. Example: 0x82 0x01 0x00 gives 256.
  if ((count != 1 && count != 2) || bytes.size() - index < count) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) length = length << 8 | bytes[index++];
  return length;
}

std::optional<std::array<std::uint8_t, 32>> normalizeInteger(std::span<const std::uint8_t> integer) {
  // Longer integers must be leading zero bytes down to 32; DER adds one such byte when the top bit
  // is set. Example: 33 bytes led by 0x00 leave 32 bytes.
  while (integer.size() > 32) {
    if (integer[0] != 0x00) return std::nullopt;
    integer = integer.subspan(1);
  }
  std::array<std::uint8_t, 32> out{};
  // Shorter integers are right-aligned with zeros in front. Example: a 31-byte r is preceded by
  // one zero byte.
  std::copy(integer.begin(), integer.end(), out.begin() + (32 - integer.size()));
  return out;
}

std::optional<std::array<std::uint8_t, 64>> rawECDSASignature(std::span<const std::uint8_t> der) {
  const std::size_t n = der.size();
  // Fewer than 8 bytes cannot hold a sequence with two integers, so such input is refused at once.
  if (n < 8 || der[0] != 0x30) return std::nullopt;
  std::size_t i = 1;
  if (!readLength(der, i)) return std::nullopt;  // the SEQUENCE length is not compared with n

  if (i >= n || der[i] != 0x02) return std::nullopt;
  ++i;
  auto rLength = readLength(der, i);
  // r must fit in the bytes that are left; s, below, must end exactly at the last byte, so
  // trailing bytes are refused.
  if (!rLength || *rLength > n - i) return std::nullopt;
  const auto r = der.subspan(i, *rLength);

  const std::size_t e = i + *rLength;
  if (e >= n || der[e] != 0x02) return std::nullopt;
  i = e + 1;
  auto sLength = readLength(der, i);
  // Example: 0x30 0x44, then 0x02 0x20 with 32 bytes of r, then 0x02 0x20 with 32 bytes of s,
  // makes n = 70. i is 38 after reading s's length, and 70 - 38 = 32 matches.
  if (!sLength || *sLength != n - i) return std::nullopt;
  const auto s = der.subspan(i, *sLength);

  auto rFixed = normalizeInteger(r);
  if (!rFixed) return std::nullopt;
  auto sFixed = normalizeInteger(s);
  if (!sFixed) return std::nullopt;
  // r fills bytes 0 to 31 and s fills bytes 32 to 63.
  std::array<std::uint8_t, 64> out{};
  std::copy(rFixed->begin(), rFixed->end(), out.begin());
  std::copy(sFixed->begin(), sFixed->end(), out.begin() + 32);
  return out;
}

}  // namespace vorlune::signer
