/*
 * Keeps the broker's secrets, transport key and signing key in one shared access group built from
 * the team identifier, while older copies may still sit in one of two private groups. Reads go
 * through GroupMigration::resolve, which returns the shared item or moves a private-only item
 * across and reads again. Writes and key creations are followed by a fresh read. A failed step is
 * forgiven only when that read shows the wanted value, so a concurrent writer is noticed rather
 * than overwritten.
 */
#include "signer/broker/keychain_store.h"

#include <algorithm>

#include "common/sha256.h"

namespace vorlune::signer {

namespace {

using platform::KeychainStatus;
using platform::SecretBytes;

// Declared noreturn so the switch defaults in readItem and add, which end here, need no return
// after it.
[[noreturn]] void keyUnavailable() { throw BrokerFailure(RavaveDozizedBrokerError::keyUnavailable); }

// Secrets are compared by SHA-256 digest, so migration snapshots keep the digest rather than the
// secret bytes.
std::vector<std::uint8_t> digestOf(const SecretBytes& bytes) {
  const Sha256Digest digest = sha256(bytes.span());
  return std::vector<std::uint8_t>(digest.begin(), digest.end());
}

bool sameBytes(const SecretBytes& stored, std::span<const std::uint8_t> value) {
  return stored.size() == value.size() && std::equal(value.begin(), value.end(), stored.data());
}

// The stored transport key: exactly 32 bytes, not all zero.
X25519PrivateKey decodeTransportKey(const SecretBytes& stored) {
  const auto bytes = stored.span();
  // A 31-byte item fails here just as an all-zero one does, and both are reported as unavailable,
  // not as a conflict.
  if (bytes.size() != 32 || std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
    throw SecretFailure(SecretStoreFailure::unavailable);
  }
  std::optional<X25519PrivateKey> key = X25519PrivateKey::fromRaw(bytes);
  if (!key) throw SecretFailure(SecretStoreFailure::unavailable);
  return std::move(*key);
}

}  // namespace

RavaveDozizedKeychainStore::RavaveDozizedKeychainStore(platform::Keychain& keychain, const std::string& teamIdentifier)
    : keychain_(keychain),
      sharedGroup_(teamIdentifier + kSharedGroupSuffix),
      localPrivateGroup_(teamIdentifier + kLocalPrivateGroupSuffix),
      brioPrivateGroup_(teamIdentifier + kBrioPrivateGroupSuffix) {}

// Only the two signer configurations' private groups are ever addressed.
void RavaveDozizedKeychainStore::checkPrivateAccessGroup(const std::string& group) const {
  // Any other string, the shared group included, ends with keyUnavailable before the keychain is
  // queried.
  if (group != localPrivateGroup_ && group != brioPrivateGroup_) keyUnavailable();
}

// The returned closures keep a pointer to this store, so the backend must not be used after the
// store is destroyed.
RavaveDozizedBackend RavaveDozizedKeychainStore::backend(const std::string& installationTagPrefix) {
  std::string group;
  if (installationTagPrefix == kLocalInstallationTagPrefix) {
    group = localPrivateGroup_;
  } else if (installationTagPrefix == kBrioInstallationTagPrefix) {
    group = brioPrivateGroup_;
  } else {
    keyUnavailable();
  }
  RavaveDozizedBackend b;
  b.installationKey = [this, installationTagPrefix, group](const std::string& installationID) {
    return installationKey(installationTagPrefix, group, installationID);
  };
  b.signingKey = [this, group](bool allowCreate) { return signing(allowCreate, group); };
  b.transportKey = [this, group](bool allowCreate) { return transport(allowCreate, group); };
  b.readRecovery = [this, group](const std::string& account) { return read(account, group); };
  b.writeRecovery = [this, group](const std::string& account, std::span<const std::uint8_t> value) {
    write(account, value, group);
  };
  return b;
}

// Reported as secure-enclave only when both the data-protection store and the enclave token
// identifier match; any other key is reported as keychain.
RavaveDozizedNativeKey RavaveDozizedKeychainStore::identity(const platform::KeyItem& key) {
  const bool enclave = key.attributes.store == platform::KeychainStore::dataProtection &&
                       key.attributes.tokenId == kSecureEnclaveTokenID;
  return RavaveDozizedNativeKey{key.key, enclave ? "secure-enclave" : "keychain"};
}

RavaveDozizedNativeKey RavaveDozizedKeychainStore::installationKey(const std::string& tagPrefix,
                                                                   const std::string& privateAccessGroup,
                                                                   const std::string& installationID) {
  // The tag is the prefix with the installation ID appended; the key is looked up with the given
  // private group only and is never moved to the shared one.
  const std::string text = tagPrefix + installationID;
  const KeyTag tag(text.begin(), text.end());
  std::optional<FoundKey> found = existing({tag}, installationKeyLookup(keychain_, privateAccessGroup));
  if (!found) keyUnavailable();
  return identity(found->item);
}

platform::PasswordQuery RavaveDozizedKeychainStore::query(const std::string& account, const std::string& group) {
  return platform::PasswordQuery{platform::KeychainStore::dataProtection, group, kSecretService, account};
}

// A missing item is an empty result, not a failure; every status other than success and
// itemNotFound ends with keyUnavailable.
std::optional<SecretBytes> RavaveDozizedKeychainStore::readItem(const std::string& account, const std::string& group) {
  SecretBytes value;
  switch (keychain_.findPassword(query(account, group), &value)) {
    case KeychainStatus::success:
      return value;
    case KeychainStatus::itemNotFound:
      return std::nullopt;
    default:
      keyUnavailable();
  }
}

platform::PasswordItem RavaveDozizedKeychainStore::secretItem(const std::string& group, const std::string& account,
                                                              std::span<const std::uint8_t> value) {
  platform::PasswordItem item;
  item.store = platform::KeychainStore::dataProtection;
  item.accessGroup = group;
  item.service = kSecretService;
  item.account = account;
  item.label = kSecretLabel;
  item.accessible = kAccessibleAfterFirstUnlockThisDeviceOnly;
  item.value = SecretBytes(value);
  return item;
}

// Always adds to the shared group, whichever private group the caller uses. A duplicate returns
// false, leaving the caller to judge the item already there.
bool RavaveDozizedKeychainStore::add(const std::string& account, std::span<const std::uint8_t> value) {
  switch (keychain_.addPassword(secretItem(sharedGroup_, account, value))) {
    case KeychainStatus::success:
      return true;
    case KeychainStatus::duplicateItem:
      return false;  // the item that is there stays unchanged
    default:
      keyUnavailable();
  }
}

// The group check runs before any keychain access. The move updates the private item's access
// group to the shared one, so the item changes group in place rather than being copied.
std::optional<SecretBytes> RavaveDozizedKeychainStore::read(const std::string& account,
                                                            const std::string& privateAccessGroup) {
  checkPrivateAccessGroup(privateAccessGroup);
  GroupMigration<SecretBytes> migration;
  migration.readShared = [&] { return readItem(account, sharedGroup_); };
  migration.readPrivate = [&] { return readItem(account, privateAccessGroup); };
  migration.identity = digestOf;
  migration.move = [&](const SecretBytes&) {
    platform::PasswordUpdate update;
    update.accessGroup = sharedGroup_;
    if (keychain_.updatePassword(query(account, privateAccessGroup), update) != KeychainStatus::success) {
      keyUnavailable();
    }
  };
  return migration.resolve();
}

void RavaveDozizedKeychainStore::write(const std::string& account, std::span<const std::uint8_t> value,
                                       const std::string& privateAccessGroup) {
  // Moves an item that is only in the private group; the old value itself is not needed.
  read(account, privateAccessGroup);
  // resolve leaves a private copy in place when the shared group holds the same value, so a
  // private item still present here fails the write with conflict instead of updating the shared
  // item beside it.
  if (readItem(account, privateAccessGroup)) throw MigrationFailure(GroupMigrationFailure::conflict);

  std::exception_ptr failure;
  try {
    platform::PasswordUpdate update;
    update.value = SecretBytes(value);
    // An update of the shared item is tried first; when none exists, the value is added instead.
    switch (keychain_.updatePassword(query(account, sharedGroup_), update)) {
      case KeychainStatus::success:
        break;
      case KeychainStatus::itemNotFound:
        add(account, value);
        break;
      default:
        keyUnavailable();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed update or add is forgiven only when the read-back already holds exactly the value
  // asked for; otherwise the original exception is rethrown.
  if (failure) {
    // Another process may have stored the same value meanwhile.
    const std::optional<SecretBytes> stored = read(account, privateAccessGroup);
    if (stored && sameBytes(*stored, value)) return;
    std::rethrow_exception(failure);
  }

  // Even a successful write is read back: no item gives unavailable, and a different value gives
  // conflict.
  const std::optional<SecretBytes> stored = read(account, privateAccessGroup);
  if (!stored) throw SecretFailure(SecretStoreFailure::unavailable);
  if (!sameBytes(*stored, value)) throw SecretFailure(SecretStoreFailure::conflict);
}

X25519PrivateKey RavaveDozizedKeychainStore::transport(bool allowCreate, const std::string& privateAccessGroup) {
  return transport(
      allowCreate, [&] { return read(kTransportAccount, privateAccessGroup); },
      [&](std::span<const std::uint8_t> raw) { return add(kTransportAccount, raw); });
}

X25519PrivateKey RavaveDozizedKeychainStore::transport(bool allowCreate,
                                                       const std::function<std::optional<SecretBytes>()>& read,
                                                       const std::function<bool(std::span<const std::uint8_t>)>& add) {
  // An existing key always wins over creating one; a stored item that does not decode ends with
  // unavailable.
  if (const std::optional<SecretBytes> stored = read()) return decodeTransportKey(*stored);
  if (!allowCreate) throw SecretFailure(SecretStoreFailure::unavailable);

  const X25519PrivateKey created = X25519PrivateKey::generate();
  bool added;
  {
    // The raw private bytes live only inside this block and go out of scope before the key is read
    // back.
    const ZeroizingBytes raw = created.rawPrivate();
    try {
      added = add(raw.view());
    } catch (...) {
      // A failed add may mean another process stored a key first: if one can now be read it is
      // returned, otherwise the add's exception propagates.
      const std::optional<SecretBytes> stored = read();
      if (stored) return decodeTransportKey(*stored);
      throw;
    }
  }
  const std::optional<SecretBytes> stored = read();
  if (!stored) throw SecretFailure(SecretStoreFailure::unavailable);
  X25519PrivateKey key = decodeTransportKey(*stored);
  // When the add found an item already there, that item is the key, whatever its value.
  if (added && key.rawPublic() != created.rawPublic()) throw SecretFailure(SecretStoreFailure::conflict);
  return key;
}

std::optional<FoundKey> RavaveDozizedKeychainStore::searchSigningKey(const std::string& privateAccessGroup) {
  return existing(signingTags(), signingKeyLookup(keychain_, sharedGroup_, privateAccessGroup));
}

void RavaveDozizedKeychainStore::moveSigningKey(const KeyTag& tag, const std::string& privateAccessGroup,
                                                const FoundKey& key) {
  // The move query names the tag in the private group and is narrowed to this key's application
  // label; an empty label or one over 128 bytes is refused before anything moves.
  platform::KeyQuery moveQuery = keychainQuery(tag, true, privateAccessGroup);
  const std::vector<std::uint8_t>& label = key.item.attributes.applicationLabel;
  if (label.empty() || label.size() > 128) keyUnavailable();
  moveQuery.applicationLabel = label;
  if (keychain_.moveKeys(moveQuery, sharedGroup_) != KeychainStatus::success) keyUnavailable();
}

RavaveDozizedNativeKey RavaveDozizedKeychainStore::signing(bool allowCreate, const std::string& privateAccessGroup) {
  checkPrivateAccessGroup(privateAccessGroup);
  // Taken before migration so that a key that changes or disappears while being moved is detected
  // below.
  const std::optional<FoundKey> before = searchSigningKey(privateAccessGroup);

  for (const KeyTag& tag : signingTags()) {
    GroupMigration<FoundKey> migration;
    migration.readShared = [&] { return existing({tag}, signingItemLookup(keychain_, sharedGroup_)); };
    migration.readPrivate = [&] { return existing({tag}, signingItemLookup(keychain_, privateAccessGroup)); };
    migration.identity = [](const FoundKey& key) { return key.publicBytes; };
    migration.move = [&](const FoundKey& key) { moveSigningKey(tag, privateAccessGroup, key); };
    migration.resolve();
  }

  const std::optional<FoundKey> after = searchSigningKey(privateAccessGroup);
  if (after) {
    // The key found after migration must have the same public bytes as the one seen before it, if
    // there was one.
    if (before && before->publicBytes != after->publicBytes) throw MigrationFailure(GroupMigrationFailure::conflict);
    return identity(after->item);
  }
  // Creation needs allowCreate and no key seen before migration: a key that vanished during
  // migration is reported as unavailable, not replaced.
  if (!allowCreate || before) throw IdentityFailure(ExistingIdentityFailure::unavailable);

  // Hardware first (never available here), then a software key. A creation that fails may
  // have lost a race with another process: a key found afterwards is taken instead.
  std::optional<platform::KeyItem> created;
  // Each failed attempt first searches again and returns any key now found; otherwise a failed
  // secure-enclave attempt falls through to the software one, and a failed software attempt is
  // rethrown.
  for (const bool secureEnclave : {true, false}) {
    try {
      created = createSigningKey(keychain_, sharedGroup_, secureEnclave);
      break;
    } catch (...) {
      const std::optional<FoundKey> found = searchSigningKey(privateAccessGroup);
      if (found) return identity(found->item);
      if (!secureEnclave) throw;
    }
  }
  // The created key is not returned directly: a new search must find it, and a key with other
  // public bytes, such as one created at the same moment by another process, gives conflict.
  const std::vector<std::uint8_t> pub = publicBytes(*created);
  const std::optional<FoundKey> found = searchSigningKey(privateAccessGroup);
  if (!found) throw IdentityFailure(ExistingIdentityFailure::unavailable);
  if (found->publicBytes != pub) throw IdentityFailure(ExistingIdentityFailure::conflict);
  return identity(found->item);
}

}  // namespace vorlune::signer
