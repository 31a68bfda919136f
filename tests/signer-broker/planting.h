/*
 * Test helpers that write keys and password items into a platform::Keychain, and read them back,
 * so broker tests can start from a prepared keychain. plantKey builds KeyAttributes from a
 * PlantedKey. Its defaults give a 256-bit private key in the data-protection store and the shared
 * group, under the first signing tag. The application label is the SHA-256 of the key's public
 * point unless one is given. plantSecret and secretIn write and look up a password item in a group
 * by account. keysIn lists the keys that match a tag, store and group. plantInstallationKey reuses
 * plantKey for a legacy-store key tagged with the installation prefix plus an id.
 */
#pragma once
// Plants keychain states through the keychain layer's own API, the way other processes or
// earlier versions of the product would have left them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "platform/keychain/keychain.h"
#include "signer/broker/existing_identity.h"
#include "signer/broker/keychain_store.h"

namespace vorlune::signer::testing {

inline const std::string kSharedGroup = "QM7RZK2D4W.vorlune.ravave-dozized.v1";
inline const std::string kPrivateGroup = "QM7RZK2D4W.app.vorlune.local.device-signer";

inline KeyTag tagOf(const std::string& text) { return KeyTag(text.begin(), text.end()); }
// currentTag and olderTag index signingTags() at 0 and 1, so that list must hold at least two
// tags.
inline const KeyTag& currentTag() { return signingTags()[0]; }
inline const KeyTag& olderTag() { return signingTags()[1]; }

inline std::vector<std::uint8_t> labelOf(const platform::PrivateKey& key) {
  const auto digest = sha256(*key.publicPoint());
  return std::vector<std::uint8_t>(digest.begin(), digest.end());
}

struct PlantedKey {
  platform::KeychainStore store = platform::KeychainStore::dataProtection;
  std::string group = kSharedGroup;
  KeyTag tag = signingTags()[0];
  std::optional<std::vector<std::uint8_t>> label;  // default: derived from the key
  int bits = 256;
  platform::KeyClass keyClass = platform::KeyClass::privateKey;
};

inline platform::KeychainStatus plantKey(platform::Keychain& keychain, const platform::PrivateKey& key,
                                         const PlantedKey& where = {}) {
  platform::KeyAttributes a;
  a.store = where.store;
  // A legacy-store key always gets an empty access group, whatever where.group holds.
  a.accessGroup = where.store == platform::KeychainStore::legacy ? "" : where.group;
  a.applicationTag = where.tag;
  a.applicationLabel = where.label ? *where.label : labelOf(key);
  a.label = "planted";
  a.keySizeInBits = where.bits;
  a.keyClass = where.keyClass;
  return keychain.addKey(a, key);
}

inline platform::KeychainStatus plantSecret(platform::Keychain& keychain, const std::string& group,
                                            const std::string& account, const platform::SecretBytes& value) {
  platform::PasswordItem item;
  item.store = platform::KeychainStore::dataProtection;
  item.accessGroup = group;
  item.service = kSecretService;
  item.account = account;
  item.value = value;
  return keychain.addPassword(item);
}

inline std::optional<platform::SecretBytes> secretIn(platform::Keychain& keychain, const std::string& group,
                                                     const std::string& account) {
  platform::SecretBytes value;
  // Every status other than success, including a missing item, becomes nullopt, so callers cannot
  // tell absence from a failed lookup.
  if (keychain.findPassword(RavaveDozizedKeychainStore::query(account, group), &value) !=
      platform::KeychainStatus::success) {
    return std::nullopt;
  }
  return value;
}

inline std::vector<platform::KeyItem> keysIn(platform::Keychain& keychain, const KeyTag& tag,
                                             platform::KeychainStore store, const std::string& group) {
  std::vector<platform::KeyItem> keys;
  // The second argument of keychainQuery is true only for the data-protection store.
  platform::KeyQuery q = keychainQuery(tag, store == platform::KeychainStore::dataProtection, group);
  // The status of findKeys is not checked, so an empty result covers both no match and a failed
  // lookup.
  keychain.findKeys(q, &keys);
  return keys;
}

inline std::string installationID() { return "0f1e2d3c-4b5a-4697-8a8b-9c0d1e2f3a4b"; }

inline platform::KeychainStatus plantInstallationKey(platform::Keychain& keychain, const platform::PrivateKey& key,
                                                     const std::string& id = installationID()) {
  PlantedKey where;
  where.store = platform::KeychainStore::legacy;
  where.tag = tagOf(kLocalInstallationTagPrefix + id);
  return plantKey(keychain, key, where);
}

}  // namespace vorlune::signer::testing
