/*
 * Finds, checks and creates P-256 private keys in the keychain. existing walks each tag in order
 * against the data-protection store and then the legacy store through a KeyLookup, runs every
 * found item through publicBytes, keeps the first and requires every later one to have the same
 * public point. The three lookup factories decide which access groups each store is searched in,
 * and keychainLookup maps keychain statuses to a list, an empty result or IdentityFailure.
 * createSigningKey adds a new key under the first signing tag in the shared group.
 */
#include "signer/broker/existing_identity.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "signer/broker/failures.h"

namespace vorlune::signer {

namespace {

// The tag is the text's bytes as they are, with no terminator.
KeyTag tagOf(std::string_view text) { return KeyTag(text.begin(), text.end()); }

// The standard X9.63 uncompressed-point check: the point must lie on P-256.
bool isP256Point(const std::vector<std::uint8_t>& point) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            &EC_GROUP_free);
  if (!group) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> parsed(EC_POINT_new(group.get()), &EC_POINT_free);
  if (!parsed) return false;
  // oct2point returns 1 only when the bytes decode to a point on the curve.
  return EC_POINT_oct2point(group.get(), parsed.get(), point.data(), point.size(), nullptr) == 1;
}

}  // namespace

const std::vector<KeyTag>& signingTags() {
  static const std::vector<KeyTag> tags{tagOf("vorlune.ravave-dozized.signing-key.p256.v1"),
                                        tagOf("vorlune.ravave-dozized-device-key.v1")};
  return tags;
}

platform::KeyQuery keychainQuery(const KeyTag& tag, bool dataProtection,
                                 const std::optional<std::string>& accessGroup) {
  platform::KeyQuery query;
  query.store = dataProtection ? platform::KeychainStore::dataProtection : platform::KeychainStore::legacy;
  query.keyType = platform::KeyType::ecPrimeRandom;
  query.keyClass = platform::KeyClass::privateKey;
  query.applicationTag = tag;
  if (dataProtection) query.accessGroup = accessGroup;  // the legacy keychain has no groups
  return query;
}

std::vector<platform::KeyItem> keychainLookup(platform::Keychain& keychain, const KeyTag& tag, bool dataProtection,
                                              const std::optional<std::string>& accessGroup) {
  std::vector<platform::KeyItem> keys;
  switch (keychain.findKeys(keychainQuery(tag, dataProtection, accessGroup), &keys)) {
    case platform::KeychainStatus::success:
      return keys;
    case platform::KeychainStatus::itemNotFound:
      // Not found is an empty list, not a failure; any other status throws unavailable.
      return {};
    default:
      throw IdentityFailure(ExistingIdentityFailure::unavailable);
  }
}

std::vector<std::uint8_t> publicBytes(const platform::KeyItem& key) {
  const platform::KeyAttributes& a = key.attributes;
  const auto invalid = [] { return IdentityFailure(ExistingIdentityFailure::invalidKey); };
  // Checks run from the stored attributes to the key itself; the first one that fails throws
  // invalidKey.
  if (a.keyClass != platform::KeyClass::privateKey) throw invalid();
  if (a.keyType != platform::KeyType::ecPrimeRandom) throw invalid();
  if (a.keySizeInBits != 256) throw invalid();
  if (!key.key || !key.key->isP256()) throw invalid();  // cannot make ECDSA P-256 signatures
  std::optional<std::vector<std::uint8_t>> point = key.key->publicPoint();
  if (!point || point->size() != 65 || (*point)[0] != 0x04) throw invalid();
  // An off-curve point throws its own failure type rather than invalidKey.
  if (!isP256Point(*point)) throw P256PointParseFailure();
  return *point;
}

std::optional<FoundKey> existing(const std::vector<KeyTag>& tags, const KeyLookup& lookup) {
  std::optional<FoundKey> kept;
  for (const KeyTag& tag : tags) {
    for (const bool dataProtection : {true, false}) {
      // The search does not stop at the first match: key A under the current tag and A again under
      // the older tag passes, while a different B anywhere throws conflict. An invalid item throws
      // through publicBytes even after a good key is kept.
      for (platform::KeyItem& key : lookup(tag, dataProtection)) {
        std::vector<std::uint8_t> bytes = publicBytes(key);
        if (!kept) {
          kept = FoundKey{std::move(key), std::move(bytes)};
        } else if (bytes != kept->publicBytes) {
          throw IdentityFailure(ExistingIdentityFailure::conflict);
        }
      }
    }
  }
  return kept;
}

KeyLookup installationKeyLookup(platform::Keychain& keychain, std::string privateAccessGroup) {
  // The keychain is captured by reference and must outlive the returned lookup; the group string
  // is moved into it.
  return [&keychain, group = std::move(privateAccessGroup)](const KeyTag& tag, bool dataProtection) {
    return dataProtection ? keychainLookup(keychain, tag, true, group) : keychainLookup(keychain, tag, false, {});
  };
}

KeyLookup signingKeyLookup(platform::Keychain& keychain, std::string sharedAccessGroup,
                           std::string privateAccessGroup) {
  return [&keychain, shared = std::move(sharedAccessGroup), group = std::move(privateAccessGroup)](
             const KeyTag& tag, bool dataProtection) {
    if (!dataProtection) return keychainLookup(keychain, tag, false, {});
    std::vector<platform::KeyItem> keys = keychainLookup(keychain, tag, true, shared);
    // Shared-group keys come before private-group keys, so existing keeps a shared one when both
    // hold the same point.
    for (platform::KeyItem& key : keychainLookup(keychain, tag, true, group)) keys.push_back(std::move(key));
    return keys;
  };
}

KeyLookup signingItemLookup(platform::Keychain& keychain, std::string accessGroup) {
  return [&keychain, group = std::move(accessGroup)](const KeyTag& tag, bool dataProtection) {
    // This lookup never searches the legacy store.
    if (!dataProtection) return std::vector<platform::KeyItem>{};
    return keychainLookup(keychain, tag, true, group);
  };
}

platform::KeyItem createSigningKey(platform::Keychain& keychain, const std::string& sharedAccessGroup,
                                   bool secureEnclave) {
  platform::KeyCreation creation;
  creation.store = platform::KeychainStore::dataProtection;
  creation.accessGroup = sharedAccessGroup;
  // New keys are created only under the current tag, the first in signingTags.
  creation.applicationTag = signingTags().front();
  creation.label = kSigningKeyLabel;
  creation.accessible = kAccessibleAfterFirstUnlockThisDeviceOnly;
  creation.hardwareProtected = secureEnclave;
  platform::KeyItem created;
  // A success status without a key object still counts as unavailable.
  if (keychain.createKey(creation, &created) != platform::KeychainStatus::success || !created.key) {
    throw IdentityFailure(ExistingIdentityFailure::unavailable);
  }
  return created;
}

}  // namespace vorlune::signer
