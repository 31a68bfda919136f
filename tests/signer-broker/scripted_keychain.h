#pragma once
// A keychain for tests that reach the re-read branches: it forwards to an in-memory keychain and,
// on the Nth call of an operation, first runs a planted action (another process adding,
// moving or removing an item) or answers a chosen status instead.
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "platform/keychain/memory_keychain.h"

namespace vorlune::signer::testing {

using platform::KeychainOperation;
using platform::KeychainStatus;

class ScriptedKeychain final : public platform::Keychain {
 public:
  using Action = std::function<void(platform::MemoryKeychain&)>;

  // Runs `action` on the inner keychain just before the Nth call (1-based) of `operation`.
  void before(KeychainOperation operation, int n, Action action) { actions_[{operation, n}] = std::move(action); }
  // The Nth call of `operation` answers `status` and changes nothing.
  void failOn(KeychainOperation operation, int n, KeychainStatus status) { failures_[{operation, n}] = status; }
  int calls(KeychainOperation operation) const {
    const auto it = counts_.find(operation);
    return it == counts_.end() ? 0 : it->second;
  }
  platform::MemoryKeychain& inner() { return inner_; }

  KeychainStatus findPassword(const platform::PasswordQuery& q, platform::SecretBytes* v) override {
    return step(KeychainOperation::findPassword, [&] { return inner_.findPassword(q, v); });
  }
  KeychainStatus addPassword(const platform::PasswordItem& item) override {
    return step(KeychainOperation::addPassword, [&] { return inner_.addPassword(item); });
  }
  KeychainStatus updatePassword(const platform::PasswordQuery& q, const platform::PasswordUpdate& c) override {
    return step(KeychainOperation::updatePassword, [&] { return inner_.updatePassword(q, c); });
  }
  KeychainStatus findKeys(const platform::KeyQuery& q, std::vector<platform::KeyItem>* keys) override {
    return step(KeychainOperation::findKeys, [&] { return inner_.findKeys(q, keys); });
  }
  KeychainStatus createKey(const platform::KeyCreation& c, platform::KeyItem* created) override {
    return step(KeychainOperation::createKey, [&] { return inner_.createKey(c, created); });
  }
  KeychainStatus addKey(const platform::KeyAttributes& a, const platform::PrivateKey& key) override {
    return step(KeychainOperation::addKey, [&] { return inner_.addKey(a, key); });
  }
  KeychainStatus moveKeys(const platform::KeyQuery& q, const std::string& group) override {
    return step(KeychainOperation::moveKeys, [&] { return inner_.moveKeys(q, group); });
  }
  KeychainStatus beginTransaction() override { return inner_.beginTransaction(); }
  void endTransaction() override { inner_.endTransaction(); }

 private:
  template <typename Call>
  KeychainStatus step(KeychainOperation operation, Call call) {
    const int n = ++counts_[operation];
    if (const auto action = actions_.find({operation, n}); action != actions_.end()) action->second(inner_);
    if (const auto failure = failures_.find({operation, n}); failure != failures_.end()) return failure->second;
    return call();
  }

  platform::MemoryKeychain inner_;
  std::map<std::pair<KeychainOperation, int>, Action> actions_;
  std::map<std::pair<KeychainOperation, int>, KeychainStatus> failures_;
  std::map<KeychainOperation, int> counts_;
};

}  // namespace vorlune::signer::testing
