#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/private_key.h"
#include "platform/keychain/secret_bytes.h"

namespace vorlune::platform {

// The keychain the signer keeps its keys and secrets in. Two stores stand in for the
// platform's data-protection keychain (items carry an access group, which works as a
// namespace) and its legacy keychain (no access groups). There is no hardware key store:
// creating a key there always fails with `notAvailable`, and no item ever carries a token.
//
// Every operation takes the keychain's exclusive lock for its own duration; a Transaction
// holds it across several operations, so that a lookup and the create that follows it cannot
// interleave with another process.

enum class KeychainStatus {
  success,
  itemNotFound,   // nothing matched the query
  duplicateItem,  // an add (or a move) met an item with the same identity
  badParameter,   // the request itself is malformed (missing access group, empty account, ...)
  notAvailable,   // the requested facility does not exist here (hardware-protected keys)
  ioFailure,      // the store could not be read or written, or its files are not ours
  corruptItem,    // an item file is malformed
};

// The numbers the platform's keychain uses for the same outcomes, for callers that record them.
int platformCode(KeychainStatus status);
std::string_view statusName(KeychainStatus status);

enum class KeychainStore { dataProtection, legacy };

// Generic-password items. Identity: store, access group, service, account.
struct PasswordItem {
  KeychainStore store = KeychainStore::dataProtection;
  std::string accessGroup;  // required in the data-protection store, always empty in the legacy one
  std::string service;
  std::string account;
  std::string label;
  std::string accessible;  // accessibility class word, kept as given
  SecretBytes value;
};

struct PasswordQuery {
  KeychainStore store = KeychainStore::dataProtection;
  std::optional<std::string> accessGroup;  // nullopt: every group; ignored in the legacy store
  std::string service;
  std::string account;
};

// What an update of a password item changes; an unset member stays as it is.
struct PasswordUpdate {
  std::optional<SecretBytes> value;
  std::optional<std::string> accessGroup;  // a move to another access group
};

enum class KeyType { ecPrimeRandom, rsa };
enum class KeyClass { privateKey, publicKey };

// Key items. Identity: store, access group, application tag, application label.
struct KeyAttributes {
  KeychainStore store = KeychainStore::legacy;
  std::string accessGroup;
  std::vector<std::uint8_t> applicationTag;
  std::vector<std::uint8_t> applicationLabel;  // set at creation: SHA-1 of the public point
  std::string label;
  KeyType keyType = KeyType::ecPrimeRandom;
  KeyClass keyClass = KeyClass::privateKey;
  int keySizeInBits = 256;
  std::string tokenId;  // always empty here: no key is hardware-protected
  std::string accessible;
};

struct KeyItem {
  KeyAttributes attributes;
  // The key itself; nullptr when the stored material does not form a private key.
  std::shared_ptr<const PrivateKey> key;
};

struct KeyQuery {
  KeychainStore store = KeychainStore::legacy;
  std::optional<std::string> accessGroup;  // nullopt: every group; ignored in the legacy store
  KeyType keyType = KeyType::ecPrimeRandom;
  KeyClass keyClass = KeyClass::privateKey;
  std::vector<std::uint8_t> applicationTag;
  std::optional<std::vector<std::uint8_t>> applicationLabel;
};

struct KeyCreation {
  KeychainStore store = KeychainStore::legacy;
  std::string accessGroup;  // required in the data-protection store
  std::vector<std::uint8_t> applicationTag;
  std::string label;
  std::string accessible;
  bool hardwareProtected = false;  // always refused with notAvailable
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // Lookup of exactly one password item (the first match in a stable order).
  virtual KeychainStatus findPassword(const PasswordQuery& query, SecretBytes* value) = 0;
  virtual KeychainStatus addPassword(const PasswordItem& item) = 0;
  // Applies `changes` to every matching item; itemNotFound when none matches, duplicateItem
  // when a move would meet an item that is already in the target group.
  virtual KeychainStatus updatePassword(const PasswordQuery& query, const PasswordUpdate& changes) = 0;

  // Every matching key, in a stable order; itemNotFound when none matches.
  virtual KeychainStatus findKeys(const KeyQuery& query, std::vector<KeyItem>* keys) = 0;
  // Generates a new P-256 key and stores it; the new item is returned in `created`.
  virtual KeychainStatus createKey(const KeyCreation& creation, KeyItem* created) = 0;
  // Stores a key made elsewhere (tests, imports).
  virtual KeychainStatus addKey(const KeyAttributes& attributes, const PrivateKey& key) = 0;
  // Moves every matching key to `accessGroup` (data-protection store only).
  virtual KeychainStatus moveKeys(const KeyQuery& query, const std::string& accessGroup) = 0;

  // Exclusive lock held across operations; nested calls only count.
  virtual KeychainStatus beginTransaction() = 0;
  virtual void endTransaction() = 0;
};

// Scoped transaction: check ok() before relying on it.
class KeychainTransaction {
 public:
  explicit KeychainTransaction(Keychain& keychain) : keychain_(keychain), status_(keychain.beginTransaction()) {}
  ~KeychainTransaction() {
    if (status_ == KeychainStatus::success) keychain_.endTransaction();
  }
  KeychainTransaction(const KeychainTransaction&) = delete;
  KeychainTransaction& operator=(const KeychainTransaction&) = delete;
  bool ok() const { return status_ == KeychainStatus::success; }
  KeychainStatus status() const { return status_; }

 private:
  Keychain& keychain_;
  KeychainStatus status_;
};

}  // namespace vorlune::platform
