#pragma once
// The keychain on disk: one folder (mode 0700, owned by the user), one file per item (mode 0600,
// replaced atomically), and a lock file whose exclusive lock covers every operation.
#include <memory>
#include <optional>
#include <string>

#include "platform/files/lock_file.h"
#include "platform/keychain/item_table.h"
#include "platform/keychain/keychain.h"

namespace vorlune::platform {

class FileKeychain final : public Keychain {
 public:
  // Opens the keychain folder `root` (an absolute path), creating it and missing parents with
  // mode 0700. The folder must belong to the effective user and be closed to group and others.
  static std::unique_ptr<FileKeychain> open(const std::string& root, KeychainStatus* status);
  ~FileKeychain() override;
  FileKeychain(const FileKeychain&) = delete;
  FileKeychain& operator=(const FileKeychain&) = delete;

  KeychainStatus findPassword(const PasswordQuery& query, SecretBytes* value) override;
  KeychainStatus addPassword(const PasswordItem& item) override;
  KeychainStatus updatePassword(const PasswordQuery& query, const PasswordUpdate& changes) override;
  KeychainStatus findKeys(const KeyQuery& query, std::vector<KeyItem>* keys) override;
  KeychainStatus createKey(const KeyCreation& creation, KeyItem* created) override;
  KeychainStatus addKey(const KeyAttributes& attributes, const PrivateKey& key) override;
  KeychainStatus moveKeys(const KeyQuery& query, const std::string& accessGroup) override;
  KeychainStatus beginTransaction() override;
  void endTransaction() override;

 private:
  FileKeychain(Directory root, LockFile lock) : root_(std::move(root)), lock_(std::move(lock)) {}
  template <typename Operation>
  KeychainStatus withTable(bool writes, Operation operation);
  KeychainStatus load(keychain_detail::ItemTable* table);
  KeychainStatus store(const keychain_detail::ItemTable& before, const keychain_detail::ItemTable& after);

  Directory root_;
  LockFile lock_;
  int depth_ = 0;
};

}  // namespace vorlune::platform
