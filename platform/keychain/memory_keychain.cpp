/*
 * Test double that hands each keychain operation to an in-memory item table unless failWith has
 * injected a status for that operation; an injected status is returned without touching the table.
 * Every operation first passes through the same gate: injected counts the call, then looks up a
 * status. Transactions only track a nesting depth, and endTransaction rolls nothing back.
 */
#include "platform/keychain/memory_keychain.h"

namespace vorlune::platform {

bool MemoryKeychain::injected(KeychainOperation operation, KeychainStatus* status) {
  // The count rises before the failure lookup, so calls() includes calls answered with an injected
  // status: two failed addPassword calls make calls(addPassword) return 2.
  ++calls_[operation];
  auto it = failures_.find(operation);
  if (it == failures_.end()) return false;
  *status = it->second;
  return true;
}

int MemoryKeychain::calls(KeychainOperation operation) const {
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

KeychainStatus MemoryKeychain::findPassword(const PasswordQuery& query, SecretBytes* value) {
  KeychainStatus status;
  if (injected(KeychainOperation::findPassword, &status)) return status;
  return table_.findPassword(query, value);
}

KeychainStatus MemoryKeychain::addPassword(const PasswordItem& item) {
  KeychainStatus status;
  if (injected(KeychainOperation::addPassword, &status)) return status;
  return table_.addPassword(item);
}

KeychainStatus MemoryKeychain::updatePassword(const PasswordQuery& query, const PasswordUpdate& changes) {
  KeychainStatus status;
  if (injected(KeychainOperation::updatePassword, &status)) return status;
  return table_.updatePassword(query, changes);
}

KeychainStatus MemoryKeychain::findKeys(const KeyQuery& query, std::vector<KeyItem>* keys) {
  KeychainStatus status;
  if (injected(KeychainOperation::findKeys, &status)) return status;
  return table_.findKeys(query, keys);
}

KeychainStatus MemoryKeychain::createKey(const KeyCreation& creation, KeyItem* created) {
  KeychainStatus status;
  if (injected(KeychainOperation::createKey, &status)) return status;
  return table_.createKey(creation, created);
}

KeychainStatus MemoryKeychain::addKey(const KeyAttributes& attributes, const PrivateKey& key) {
  KeychainStatus status;
  if (injected(KeychainOperation::addKey, &status)) return status;
  return table_.addKey(attributes, key, nullptr);
}

KeychainStatus MemoryKeychain::moveKeys(const KeyQuery& query, const std::string& accessGroup) {
  KeychainStatus status;
  if (injected(KeychainOperation::moveKeys, &status)) return status;
  return table_.moveKeys(query, accessGroup);
}

KeychainStatus MemoryKeychain::beginTransaction() {
  KeychainStatus status;
  if (injected(KeychainOperation::beginTransaction, &status)) return status;
  ++depth_;
  return KeychainStatus::success;
}

void MemoryKeychain::endTransaction() {
  // endTransaction is neither gated nor counted and stops at zero, so an unmatched end after a
  // failed begin leaves the depth at 0.
  if (depth_ > 0) --depth_;
}

}  // namespace vorlune::platform
