/*
 * Applies the keychain's validation, matching and uniqueness rules to items held in two vectors,
 * and maps statuses to the platform's numbers and to names. Every mutation checks its parameters
 * first, then compares the identity texts built by identityOf. Adds reject an item whose identity
 * already exists. Updates and moves work on a copy of the vector that replaces the original only
 * when no two items share an identity, so a failing call leaves the table as it was. Sequence
 * numbers, each one more than the largest in use, record insertion order for sortBySequence.
 */
#include "platform/keychain/item_table.h"

#include <openssl/evp.h>

#include <algorithm>

#include "common/text.h"

namespace vorlune::platform {

int platformCode(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::success:
      return 0;
    case KeychainStatus::itemNotFound:
      return -25300;
    case KeychainStatus::duplicateItem:
      return -25299;
    case KeychainStatus::badParameter:
      return -50;
    case KeychainStatus::notAvailable:
      return -4;
    case KeychainStatus::ioFailure:
      return -36;
    case KeychainStatus::corruptItem:
      return -26275;
  }
  // Reached only for a value outside the enumerators; statusName likewise falls back to "unknown".
  return -1;
}

std::string_view statusName(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::success:
      return "success";
    case KeychainStatus::itemNotFound:
      return "item-not-found";
    case KeychainStatus::duplicateItem:
      return "duplicate-item";
    case KeychainStatus::badParameter:
      return "bad-parameter";
    case KeychainStatus::notAvailable:
      return "not-available";
    case KeychainStatus::ioFailure:
      return "io-failure";
    case KeychainStatus::corruptItem:
      return "corrupt-item";
  }
  return "unknown";
}

namespace keychain_detail {
namespace {

// Store words inside identity text. The file store hashes that text into file names, so changing a
// word here changes the computed file name of every existing item in that store.
const char* storeWord(KeychainStore store) { return store == KeychainStore::dataProtection ? "dp" : "legacy"; }

// The legacy store has no groups, and an unset wanted group matches every group; otherwise the
// groups must be equal.
bool groupMatches(KeychainStore store, const std::optional<std::string>& wanted, const std::string& actual) {
  if (store == KeychainStore::legacy || !wanted) return true;
  return *wanted == actual;
}

// The access group an item is stored under: the legacy store has none.
bool normaliseGroup(KeychainStore store, std::string& group) {
  // Works on the item's own copy: a legacy item given a group is stored with none, while a
  // data-protection item without one is refused.
  if (store == KeychainStore::legacy) {
    group.clear();
    return true;
  }
  return !group.empty();
}

// Returns an empty vector when the digest fails; otherwise the bytes the digest wrote, 20 for
// SHA-1.
std::vector<std::uint8_t> sha1(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(20);
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha1(), nullptr) != 1) return {};
  out.resize(length);
  return out;
}

// Store, group, type, class and application tag must all match; the application label is compared
// only when the query sets one.
bool matches(const KeyQuery& query, const KeyAttributes& a) {
  return a.store == query.store && groupMatches(query.store, query.accessGroup, a.accessGroup) &&
         a.keyType == query.keyType && a.keyClass == query.keyClass && a.applicationTag == query.applicationTag &&
         (!query.applicationLabel || *query.applicationLabel == a.applicationLabel);
}

bool matches(const PasswordQuery& query, const PasswordItem& item) {
  return item.store == query.store && groupMatches(query.store, query.accessGroup, item.accessGroup) &&
         item.service == query.service && item.account == query.account;
}

}  // namespace

// Each text field is hex-encoded and the fields are joined with newlines, which hex never
// contains, so different field values give different texts. A legacy password with service "s" and
// account "a" gives "password\nlegacy\n\n73\n61". Label, value and accessibility are not part of
// the identity.
std::string identityOf(const StoredPassword& p) {
  return std::string("password\n") + storeWord(p.item.store) + "\n" +
         to_hex(
             std::span(reinterpret_cast<const std::uint8_t*>(p.item.accessGroup.data()), p.item.accessGroup.size())) +
         "\n" + to_hex(std::span(reinterpret_cast<const std::uint8_t*>(p.item.service.data()), p.item.service.size())) +
         "\n" + to_hex(std::span(reinterpret_cast<const std::uint8_t*>(p.item.account.data()), p.item.account.size()));
}

// Besides store, group, tag and label, key type and class are appended as their enum numbers, for
// example "00" for an EC private key, so keys that differ only there do not collide.
std::string identityOf(const StoredKey& k) {
  const auto& a = k.attributes;
  return std::string("key\n") + storeWord(a.store) + "\n" +
         to_hex(std::span(reinterpret_cast<const std::uint8_t*>(a.accessGroup.data()), a.accessGroup.size())) + "\n" +
         to_hex(a.applicationTag) + "\n" + to_hex(a.applicationLabel) + "\n" +
         std::to_string(static_cast<int>(a.keyType)) + std::to_string(static_cast<int>(a.keyClass));
}

// Returns the first match in vector order; value may be null to test for existence only.
KeychainStatus ItemTable::findPassword(const PasswordQuery& query, SecretBytes* value) const {
  for (const auto& p : passwords) {
    if (matches(query, p.item)) {
      if (value != nullptr) *value = p.item.value;
      return KeychainStatus::success;
    }
  }
  return KeychainStatus::itemNotFound;
}

KeychainStatus ItemTable::addPassword(const PasswordItem& item) {
  // The sequence is taken before validation; a refused item uses no number because nothing is
  // stored.
  StoredPassword stored{nextSequence(), item};
  if (!normaliseGroup(item.store, stored.item.accessGroup) || item.service.empty() || item.account.empty() ||
      item.value.size() > kMaxItemBytes) {
    return KeychainStatus::badParameter;
  }
  // Identity is built after normalisation, so a legacy item given a group still collides with the
  // same item given none.
  const std::string identity = identityOf(stored);
  for (const auto& p : passwords) {
    if (identityOf(p) == identity) return KeychainStatus::duplicateItem;
  }
  passwords.push_back(std::move(stored));
  return KeychainStatus::success;
}

KeychainStatus ItemTable::updatePassword(const PasswordQuery& query, const PasswordUpdate& changes) {
  if (changes.value && changes.value->size() > kMaxItemBytes) return KeychainStatus::badParameter;
  // A move is allowed only in the data-protection store and only to a non-empty group.
  if (changes.accessGroup && (query.store != KeychainStore::dataProtection || changes.accessGroup->empty())) {
    return KeychainStatus::badParameter;
  }
  // Changes go to a copy, so a duplicate found below leaves passwords untouched.
  std::vector<StoredPassword> updated = passwords;
  bool any = false;
  for (auto& p : updated) {
    if (!matches(query, p.item)) continue;
    any = true;
    if (changes.value) p.item.value = *changes.value;
    if (changes.accessGroup) p.item.accessGroup = *changes.accessGroup;
  }
  if (!any) return KeychainStatus::itemNotFound;
  // Every pair is compared because several matches can collapse into one identity. For example, a
  // query with no group that matches one service and account in groups A and B, moved to C, makes
  // both items identical and returns duplicateItem with nothing changed.
  for (std::size_t i = 0; i < updated.size(); ++i) {
    for (std::size_t j = i + 1; j < updated.size(); ++j) {
      if (identityOf(updated[i]) == identityOf(updated[j])) return KeychainStatus::duplicateItem;
    }
  }
  passwords = std::move(updated);
  return KeychainStatus::success;
}

KeychainStatus ItemTable::findKeys(const KeyQuery& query, std::vector<KeyItem>* out) const {
  std::vector<KeyItem> found;
  for (const auto& k : keys) {
    if (!matches(query, k.attributes)) continue;
    // The material is parsed again for each match; when it does not form a private key, the item
    // is still returned, with a null key.
    found.push_back(KeyItem{k.attributes, std::shared_ptr<const PrivateKey>(PrivateKey::fromPkcs8(k.material.span()))});
  }
  if (found.empty()) return KeychainStatus::itemNotFound;
  // out is written only on success, and only when it is non-null.
  if (out != nullptr) *out = std::move(found);
  return KeychainStatus::success;
}

KeychainStatus ItemTable::addKey(const KeyAttributes& attributes, const PrivateKey& key, KeyItem* added) {
  StoredKey stored{nextSequence(), attributes, key.pkcs8()};
  if (!normaliseGroup(attributes.store, stored.attributes.accessGroup) || attributes.applicationTag.empty()) {
    return KeychainStatus::badParameter;
  }
  // Empty material, or material larger than kMaxItemBytes, is refused as a bad parameter.
  if (stored.material.empty() || stored.material.size() > kMaxItemBytes) return KeychainStatus::badParameter;
  const std::string identity = identityOf(stored);
  for (const auto& k : keys) {
    if (identityOf(k) == identity) return KeychainStatus::duplicateItem;
  }
  // The returned key is parsed again from the stored material, so it matches what findKeys would
  // return later.
  if (added != nullptr) {
    added->attributes = stored.attributes;
    added->key = std::shared_ptr<const PrivateKey>(PrivateKey::fromPkcs8(stored.material.span()));
  }
  keys.push_back(std::move(stored));
  return KeychainStatus::success;
}

KeychainStatus ItemTable::createKey(const KeyCreation& creation, KeyItem* created) {
  // Refused before any key is generated.
  if (creation.hardwareProtected) return KeychainStatus::notAvailable;
  auto key = PrivateKey::generateP256();
  if (!key) return KeychainStatus::ioFailure;
  auto point = key->publicPoint();
  if (!point) return KeychainStatus::ioFailure;
  KeyAttributes attributes;
  attributes.store = creation.store;
  attributes.accessGroup = creation.accessGroup;
  attributes.applicationTag = creation.applicationTag;
  // The application label is the SHA-1 of the public point; type, class and size keep
  // KeyAttributes' defaults (EC, private, 256).
  attributes.applicationLabel = sha1(*point);
  attributes.label = creation.label;
  attributes.accessible = creation.accessible;
  return addKey(attributes, *key, created);
}

KeychainStatus ItemTable::moveKeys(const KeyQuery& query, const std::string& accessGroup) {
  // Same rules as a move in updatePassword: data-protection store only, a non-empty target group,
  // applied to a copy and committed only if no identities collide.
  if (query.store != KeychainStore::dataProtection || accessGroup.empty()) return KeychainStatus::badParameter;
  std::vector<StoredKey> updated = keys;
  bool any = false;
  for (auto& k : updated) {
    if (!matches(query, k.attributes)) continue;
    any = true;
    k.attributes.accessGroup = accessGroup;
  }
  if (!any) return KeychainStatus::itemNotFound;
  for (std::size_t i = 0; i < updated.size(); ++i) {
    for (std::size_t j = i + 1; j < updated.size(); ++j) {
      if (identityOf(updated[i]) == identityOf(updated[j])) return KeychainStatus::duplicateItem;
    }
  }
  keys = std::move(updated);
  return KeychainStatus::success;
}

// stable_sort keeps the existing relative order of items with equal sequence.
void ItemTable::sortBySequence() {
  std::stable_sort(passwords.begin(), passwords.end(),
                   [](const StoredPassword& a, const StoredPassword& b) { return a.sequence < b.sequence; });
  std::stable_sort(keys.begin(), keys.end(),
                   [](const StoredKey& a, const StoredKey& b) { return a.sequence < b.sequence; });
}

// One more than the largest sequence in either vector, starting at 1: an empty table gives 1, and
// sequences 3 and 7 give 8. Passwords and keys share one counter.
std::uint64_t ItemTable::nextSequence() const {
  std::uint64_t next = 1;
  for (const auto& p : passwords) next = std::max(next, p.sequence + 1);
  for (const auto& k : keys) next = std::max(next, k.sequence + 1);
  return next;
}

}  // namespace keychain_detail
}  // namespace vorlune::platform
