#pragma once
// The keychain's matching and identity rules over items held in memory. The in-memory fake
// keeps one table for its whole life; the file store loads one for each operation.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace vorlune::platform::keychain_detail {

struct StoredPassword {
  std::uint64_t sequence = 0;
  PasswordItem item;
};

struct StoredKey {
  std::uint64_t sequence = 0;
  KeyAttributes attributes;
  SecretBytes material;  // PKCS#8 DER
};

// Largest value or key material an item may hold.
inline constexpr std::size_t kMaxItemBytes = 16 * 1024;

class ItemTable {
 public:
  std::vector<StoredPassword> passwords;
  std::vector<StoredKey> keys;

  KeychainStatus findPassword(const PasswordQuery& query, SecretBytes* value) const;
  KeychainStatus addPassword(const PasswordItem& item);
  KeychainStatus updatePassword(const PasswordQuery& query, const PasswordUpdate& changes);
  KeychainStatus findKeys(const KeyQuery& query, std::vector<KeyItem>* out) const;
  KeychainStatus addKey(const KeyAttributes& attributes, const PrivateKey& key, KeyItem* added);
  KeychainStatus createKey(const KeyCreation& creation, KeyItem* created);
  KeychainStatus moveKeys(const KeyQuery& query, const std::string& accessGroup);

  // Order items by sequence and return the next free sequence number.
  void sortBySequence();
  std::uint64_t nextSequence() const;
};

// Text that names an item's identity; two items with equal identity cannot both exist.
std::string identityOf(const StoredPassword& item);
std::string identityOf(const StoredKey& item);

}  // namespace vorlune::platform::keychain_detail
