#pragma once
// Finding, checking and creating the P-256 keys the broker uses: every key handed out is a
// usable P-256 signing key, and two different keys that claim one identity are never chosen
// between.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace vorlune::signer {

// The product's code-signing team; a build signed under another team names its access groups
// after that team instead.
inline constexpr const char* kProductTeamIdentifier = "QM7RZK2D4W";
inline constexpr const char* kSigningKeyLabel = "Vorlune Ravave Dozized signing key";
inline constexpr const char* kAccessibleAfterFirstUnlockThisDeviceOnly = "after-first-unlock-this-device-only";

using KeyTag = std::vector<std::uint8_t>;

// Current tag first (the only one keys are created under), then the older one.
const std::vector<KeyTag>& signingTags();

platform::KeyQuery keychainQuery(const KeyTag& tag, bool dataProtection, const std::optional<std::string>& accessGroup);

// Every key under the tag, in the keychain's order. Throws IdentityFailure(unavailable).
std::vector<platform::KeyItem> keychainLookup(platform::Keychain& keychain, const KeyTag& tag, bool dataProtection,
                                              const std::optional<std::string>& accessGroup);

// The 65-byte uncompressed public point of a usable P-256 private signing key.
// Throws IdentityFailure(invalidKey), or P256PointParseFailure for a point off the curve.
std::vector<std::uint8_t> publicBytes(const platform::KeyItem& key);

struct FoundKey {
  platform::KeyItem item;
  std::vector<std::uint8_t> publicBytes;
};

using KeyLookup = std::function<std::vector<platform::KeyItem>(const KeyTag& tag, bool dataProtection)>;

// Searches every tag in both keychains to the end; the first key found is the answer and every
// other key found must be the same key. Throws IdentityFailure(conflict) and passes lookup and
// publicBytes failures on.
std::optional<FoundKey> existing(const std::vector<KeyTag>& tags, const KeyLookup& lookup);

// The lookups the keychain store passes to `existing`.
KeyLookup installationKeyLookup(platform::Keychain& keychain, std::string privateAccessGroup);
KeyLookup signingKeyLookup(platform::Keychain& keychain, std::string sharedAccessGroup, std::string privateAccessGroup);
KeyLookup signingItemLookup(platform::Keychain& keychain, std::string accessGroup);  // one group only

// A new signing key under the current tag in the shared access group. Hardware protection is
// asked for first by the caller and is never available here. Throws IdentityFailure(unavailable).
platform::KeyItem createSigningKey(platform::Keychain& keychain, const std::string& sharedAccessGroup,
                                   bool secureEnclave);

}  // namespace vorlune::signer
