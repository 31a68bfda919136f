#pragma once
// The broker's key storage: the signing key, the transport key and generic-password secrets,
// each kept in the shared access group. An item found only in the signer's private group is
// moved to the shared one; every write is read back, so that another process writing the same
// item meanwhile is noticed rather than overwritten blindly.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"
#include "signer/broker/backend.h"
#include "signer/broker/existing_identity.h"
#include "signer/broker/failures.h"
#include "signer/broker/x25519.h"

namespace vorlune::signer {

// The two signer configurations: installation-key tag prefix and private access group (after
// the team prefix). This program uses the first; the second is the sibling product's signer.
inline constexpr const char* kLocalInstallationTagPrefix = "app.vorlune.local.installation-key.v1.";
inline constexpr const char* kLocalPrivateGroupSuffix = ".app.vorlune.local.device-signer";
inline constexpr const char* kBrioInstallationTagPrefix = "brio.vorlune.installation-key.v1.";
inline constexpr const char* kBrioPrivateGroupSuffix = ".brio.vorlune.device-signer";
inline constexpr const char* kSharedGroupSuffix = ".vorlune.ravave-dozized.v1";
inline constexpr const char* kSecretService = "vorlune.ravave-dozized.v1";
inline constexpr const char* kSecretLabel = "Vorlune Ravave Dozized secret";
inline constexpr const char* kTransportAccount = "transport-x25519-private-v1";
// The token identifier a hardware-protected key would carry; no key here ever does.
inline constexpr const char* kSecureEnclaveTokenID = "secure-enclave";

// The reconciliation of one item kept under one name in the shared and the private access
// group. Items are compared by `identity`; the rule is spelled out in resolve's body.
template <typename Item>
struct GroupMigration {
  std::function<std::optional<Item>()> readShared;
  std::function<std::optional<Item>()> readPrivate;
  std::function<std::vector<std::uint8_t>(const Item&)> identity;
  std::function<void(const Item&)> move;

  std::optional<Item> resolve() const;
};

class RavaveDozizedKeychainStore {
 public:
  explicit RavaveDozizedKeychainStore(platform::Keychain& keychain,
                                      const std::string& teamIdentifier = kProductTeamIdentifier);

  const std::string& sharedAccessGroup() const { return sharedGroup_; }
  const std::string& localPrivateAccessGroup() const { return localPrivateGroup_; }

  // The broker's backend for a configuration named by its installation-key tag prefix.
  // Throws BrokerFailure(keyUnavailable) for an unknown prefix, before touching the keychain.
  RavaveDozizedBackend backend(const std::string& installationTagPrefix);

  RavaveDozizedNativeKey installationKey(const std::string& tagPrefix, const std::string& privateAccessGroup,
                                         const std::string& installationID);
  RavaveDozizedNativeKey signing(bool allowCreate, const std::string& privateAccessGroup);
  std::optional<platform::SecretBytes> read(const std::string& account, const std::string& privateAccessGroup);
  void write(const std::string& account, std::span<const std::uint8_t> value, const std::string& privateAccessGroup);
  X25519PrivateKey transport(bool allowCreate, const std::string& privateAccessGroup);

  // Create-and-verify of the transport key over any read and add.
  static X25519PrivateKey transport(bool allowCreate, const std::function<std::optional<platform::SecretBytes>()>& read,
                                    const std::function<bool(std::span<const std::uint8_t>)>& add);

  static RavaveDozizedNativeKey identity(const platform::KeyItem& key);
  static platform::PasswordQuery query(const std::string& account, const std::string& group);
  static platform::PasswordItem secretItem(const std::string& group, const std::string& account,
                                           std::span<const std::uint8_t> value);
  std::optional<platform::SecretBytes> readItem(const std::string& account, const std::string& group);
  bool add(const std::string& account, std::span<const std::uint8_t> value);

 private:
  std::optional<FoundKey> searchSigningKey(const std::string& privateAccessGroup);
  void moveSigningKey(const KeyTag& tag, const std::string& privateAccessGroup, const FoundKey& key);
  void checkPrivateAccessGroup(const std::string& group) const;

  platform::Keychain& keychain_;
  std::string sharedGroup_;
  std::string localPrivateGroup_;
  std::string brioPrivateGroup_;
};

template <typename Item>
std::optional<Item> GroupMigration<Item>::resolve() const {
  struct Snapshot {
    std::optional<Item> shared;
    std::vector<std::uint8_t> sharedIdentity;
    std::optional<Item> privateItem;
  };
  auto snapshot = [this] {
    Snapshot s{readShared(), {}, readPrivate()};
    if (s.shared) s.sharedIdentity = identity(*s.shared);
    if (s.shared && s.privateItem && identity(*s.privateItem) != s.sharedIdentity) {
      throw MigrationFailure(GroupMigrationFailure::conflict);
    }
    return s;
  };

  Snapshot first = snapshot();
  if (first.shared) return std::move(first.shared);  // a private copy of the same item stays put
  if (!first.privateItem) return std::nullopt;

  const std::vector<std::uint8_t> id = identity(*first.privateItem);
  std::exception_ptr moveFailure;
  try {
    move(*first.privateItem);
  } catch (...) {
    moveFailure = std::current_exception();
  }
  Snapshot after = snapshot();
  if (moveFailure) {
    // Another process may have moved it for us: a refused move counts as done when the shared
    // group now holds the same item.
    if (!after.shared) std::rethrow_exception(moveFailure);
    if (after.sharedIdentity != id) throw MigrationFailure(GroupMigrationFailure::conflict);
    return std::move(after.shared);
  }
  if (!after.shared) throw MigrationFailure(GroupMigrationFailure::unavailable);
  if (after.sharedIdentity != id) throw MigrationFailure(GroupMigrationFailure::conflict);
  return std::move(after.shared);
}

}  // namespace vorlune::signer
