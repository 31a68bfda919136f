#pragma once
// In-memory keychain for tests of the logic above it: same matching and identity rules as the
// file store, plus the ability to make any operation fail with a chosen status.
#include <map>
#include <string>

#include "platform/keychain/item_table.h"
#include "platform/keychain/keychain.h"

namespace vorlune::platform {

enum class KeychainOperation {
  findPassword,
  addPassword,
  updatePassword,
  findKeys,
  createKey,
  addKey,
  moveKeys,
  beginTransaction
};

class MemoryKeychain final : public Keychain {
 public:
  KeychainStatus findPassword(const PasswordQuery& query, SecretBytes* value) override;
  KeychainStatus addPassword(const PasswordItem& item) override;
  KeychainStatus updatePassword(const PasswordQuery& query, const PasswordUpdate& changes) override;
  KeychainStatus findKeys(const KeyQuery& query, std::vector<KeyItem>* keys) override;
  KeychainStatus createKey(const KeyCreation& creation, KeyItem* created) override;
  KeychainStatus addKey(const KeyAttributes& attributes, const PrivateKey& key) override;
  KeychainStatus moveKeys(const KeyQuery& query, const std::string& accessGroup) override;
  KeychainStatus beginTransaction() override;
  void endTransaction() override;

  // Every later call of `operation` answers `status` (and changes nothing) until cleared.
  void failWith(KeychainOperation operation, KeychainStatus status) { failures_[operation] = status; }
  void clearFailures() { failures_.clear(); }

  int calls(KeychainOperation operation) const;
  int transactionDepth() const { return depth_; }
  std::size_t passwordCount() const { return table_.passwords.size(); }
  std::size_t keyCount() const { return table_.keys.size(); }

 private:
  bool injected(KeychainOperation operation, KeychainStatus* status);

  keychain_detail::ItemTable table_;
  std::map<KeychainOperation, KeychainStatus> failures_;
  std::map<KeychainOperation, int> calls_;
  int depth_ = 0;
};

}  // namespace vorlune::platform
