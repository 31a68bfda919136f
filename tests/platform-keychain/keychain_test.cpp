/*
 * Runs one keychain contract against two stores, chosen in SetUp by a bool parameter: a
 * file-backed store in a fresh temporary folder and the in-memory store. The contract covers
 * passwords, keys, access groups, the legacy store and nested transactions, using helpers that fix
 * the store and the service "svc". Tests outside the fixture check what only the file store does:
 * items persist across opens, the folder and files have private modes, and damaged, linked or
 * group-readable items or an open folder are refused. A last test checks the memory store's
 * injected failures.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "platform/keychain/file_keychain.h"
#include "platform/keychain/memory_keychain.h"

namespace vorlune::platform {
namespace {

namespace fs = std::filesystem;

// Copies the characters of s as bytes, for application tags.
std::vector<std::uint8_t> tag(std::string_view s) { return {s.begin(), s.end()}; }

// gtest's ASSERT macros need a function returning void, so a failed mkdtemp is only recorded here.
fs::path freshFolder() {
  char pattern[] = "/tmp/vorlune-keychain-test-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  return fs::path(made);
}

// The same behaviour is asked of the file store and of the fake.
class KeychainContract : public ::testing::TestWithParam<bool> {
 protected:
  // true selects the file store at "keychain" inside a fresh folder, and opening it must succeed
  // before the test runs.
  void SetUp() override {
    if (GetParam()) {
      folder_ = freshFolder();
      KeychainStatus status;
      auto file = FileKeychain::open((folder_ / "keychain").string(), &status);
      ASSERT_EQ(status, KeychainStatus::success);
      keychain_ = std::move(file);
    } else {
      keychain_ = std::make_unique<MemoryKeychain>();
    }
  }
  // The store is released before its folder is deleted, so it is closed before its files go.
  void TearDown() override {
    keychain_.reset();
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  PasswordItem password(std::string group, std::string account, std::string_view value) {
    PasswordItem item;
    item.store = KeychainStore::dataProtection;
    item.accessGroup = std::move(group);
    item.service = "svc";
    item.account = std::move(account);
    item.value = SecretBytes(value);
    return item;
  }
  // A nullopt group matches an item in any group, as the lookup of "a" after it was added to
  // "private" shows.
  PasswordQuery query(std::optional<std::string> group, std::string account) {
    return PasswordQuery{KeychainStore::dataProtection, std::move(group), "svc", std::move(account)};
  }
  fs::path folder_;
  std::unique_ptr<Keychain> keychain_;
};

TEST_P(KeychainContract, PasswordsAddFindDuplicateUpdateAndMove) {
  Keychain& k = *keychain_;
  SecretBytes value;
  EXPECT_EQ(k.findPassword(query("shared", "a"), &value), KeychainStatus::itemNotFound);
  ASSERT_EQ(k.addPassword(password("private", "a", "one")), KeychainStatus::success);
  // A second add with the same group, service and account is a duplicate, even though the value
  // differs.
  EXPECT_EQ(k.addPassword(password("private", "a", "two")), KeychainStatus::duplicateItem);
  EXPECT_EQ(k.findPassword(query("shared", "a"), &value), KeychainStatus::itemNotFound);
  ASSERT_EQ(k.findPassword(query(std::nullopt, "a"), &value), KeychainStatus::success);
  EXPECT_EQ(value, SecretBytes("one"));

  PasswordUpdate move;
  move.accessGroup = "shared";
  // An update that sets only accessGroup moves the item: afterwards it is found only in "shared".
  ASSERT_EQ(k.updatePassword(query("private", "a"), move), KeychainStatus::success);
  EXPECT_EQ(k.findPassword(query("private", "a"), &value), KeychainStatus::itemNotFound);
  ASSERT_EQ(k.findPassword(query("shared", "a"), &value), KeychainStatus::success);

  ASSERT_EQ(k.addPassword(password("private", "a", "three")), KeychainStatus::success);
  // Moving onto a group that already holds the same service and account is refused as
  // duplicateItem.
  EXPECT_EQ(k.updatePassword(query("private", "a"), move), KeychainStatus::duplicateItem);

  PasswordUpdate change;
  change.value = SecretBytes("four");
  ASSERT_EQ(k.updatePassword(query("shared", "a"), change), KeychainStatus::success);
  ASSERT_EQ(k.findPassword(query("shared", "a"), &value), KeychainStatus::success);
  EXPECT_EQ(value, SecretBytes("four"));
  EXPECT_EQ(k.updatePassword(query("shared", "missing"), change), KeychainStatus::itemNotFound);
}

TEST_P(KeychainContract, MalformedRequestsAreRefused) {
  Keychain& k = *keychain_;
  // An empty access group or an empty account is refused as badParameter, and so is key creation
  // without a group in the dataProtection store.
  EXPECT_EQ(k.addPassword(password("", "a", "x")), KeychainStatus::badParameter);
  EXPECT_EQ(k.addPassword(password("g", "", "x")), KeychainStatus::badParameter);
  KeyCreation noGroup;
  noGroup.store = KeychainStore::dataProtection;
  noGroup.applicationTag = tag("t");
  EXPECT_EQ(k.createKey(noGroup, nullptr), KeychainStatus::badParameter);
}

// The legacy store ignores access groups: an item added there with group "ignored" is found when
// asking for "other", and it is invisible to the dataProtection store.
TEST_P(KeychainContract, LegacyStoreHasNoAccessGroups) {
  Keychain& k = *keychain_;
  PasswordItem item = password("ignored", "acct", "v");
  item.store = KeychainStore::legacy;
  ASSERT_EQ(k.addPassword(item), KeychainStatus::success);
  SecretBytes value;
  EXPECT_EQ(k.findPassword(PasswordQuery{KeychainStore::legacy, "other", "svc", "acct"}, &value),
            KeychainStatus::success);
  EXPECT_EQ(k.findPassword(PasswordQuery{KeychainStore::dataProtection, std::nullopt, "svc", "acct"}, &value),
            KeychainStatus::itemNotFound);
}

TEST_P(KeychainContract, KeysAreCreatedFoundAndMoved) {
  Keychain& k = *keychain_;
  KeyCreation creation;
  creation.store = KeychainStore::dataProtection;
  creation.accessGroup = "private";
  creation.applicationTag = tag("tag.v1");
  creation.label = "label";
  KeyItem created;
  ASSERT_EQ(k.createKey(creation, &created), KeychainStatus::success);
  ASSERT_TRUE(created.key);
  EXPECT_TRUE(created.key->isP256());
  // A new key gets a 20-byte application label and an empty token id, and the label is later used
  // to pick out this key.
  EXPECT_EQ(created.attributes.applicationLabel.size(), 20u);
  EXPECT_TRUE(created.attributes.tokenId.empty());

  // Matches by store, key type, class and tag, with no access group, so the key is found wherever
  // it sits.
  KeyQuery q{KeychainStore::dataProtection, std::nullopt,  KeyType::ecPrimeRandom,
             KeyClass::privateKey,          tag("tag.v1"), {}};
  std::vector<KeyItem> found;
  ASSERT_EQ(k.findKeys(q, &found), KeychainStatus::success);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key->publicPoint(), created.key->publicPoint());
  EXPECT_EQ(found[0].attributes.label, "label");

  KeyQuery legacy = q;
  legacy.store = KeychainStore::legacy;
  // A key created in the dataProtection store is not visible to a legacy query.
  EXPECT_EQ(k.findKeys(legacy, &found), KeychainStatus::itemNotFound);

  KeyQuery inPrivate = q;
  inPrivate.accessGroup = "private";
  inPrivate.applicationLabel = created.attributes.applicationLabel;
  // The query is narrowed to the private group and the new key's label, so only that key moves to
  // "shared".
  ASSERT_EQ(k.moveKeys(inPrivate, "shared"), KeychainStatus::success);
  EXPECT_EQ(k.findKeys(inPrivate, &found), KeychainStatus::itemNotFound);
  q.accessGroup = "shared";
  ASSERT_EQ(k.findKeys(q, &found), KeychainStatus::success);
  EXPECT_EQ(found[0].attributes.accessGroup, "shared");

  // Both stores refuse hardware-protected keys with notAvailable.
  creation.hardwareProtected = true;
  EXPECT_EQ(k.createKey(creation, &created), KeychainStatus::notAvailable);
}

TEST_P(KeychainContract, ForeignKeysAreStoredAndReturnedAsTheyAre) {
  Keychain& k = *keychain_;
  // Makes a P-384 key with OpenSSL and encodes it as PKCS#8 DER, which is the form fromPkcs8
  // imports. The OpenSSL objects are freed once the import has made its own key.
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_NE(p384, nullptr);
  unsigned char* der = nullptr;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(p384);
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  auto key = PrivateKey::fromPkcs8(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(p384);
  ASSERT_TRUE(key);
  KeyAttributes a;
  a.store = KeychainStore::legacy;
  a.applicationTag = tag("t");
  a.keySizeInBits = 384;
  // addKey stores the key as given, so the P-384 key and its stated size of 384 bits come back
  // unchanged.
  ASSERT_EQ(k.addKey(a, *key), KeychainStatus::success);
  std::vector<KeyItem> found;
  ASSERT_EQ(
      k.findKeys(
          KeyQuery{KeychainStore::legacy, std::nullopt, KeyType::ecPrimeRandom, KeyClass::privateKey, tag("t"), {}},
          &found),
      KeychainStatus::success);
  EXPECT_FALSE(found[0].key->isP256());
  EXPECT_EQ(found[0].attributes.keySizeInBits, 384);
}

// Both transactions report ok although one is opened inside the other, and the password added
// inside them is still there after both have ended.
TEST_P(KeychainContract, TransactionsNest) {
  Keychain& k = *keychain_;
  {
    KeychainTransaction outer(k);
    ASSERT_TRUE(outer.ok());
    KeychainTransaction inner(k);
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(k.addPassword(password("g", "a", "x")), KeychainStatus::success);
  }
  SecretBytes value;
  EXPECT_EQ(k.findPassword(query("g", "a"), &value), KeychainStatus::success);
}

// Parameter false runs the memory store and true the file store, named "Memory" and "File".
INSTANTIATE_TEST_SUITE_P(Stores, KeychainContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(FileKeychain, ItemsPersistAcrossOpensWithPrivateModes) {
  const fs::path folder = freshFolder();
  // The root sits under a folder "a" that does not exist yet, so open has to create it.
  const std::string root = (folder / "a" / "keychain").string();
  KeychainStatus status;
  {
    auto k = FileKeychain::open(root, &status);
    ASSERT_TRUE(k);
    PasswordItem item;
    item.accessGroup = "g";
    item.service = "s";
    item.account = "a";
    item.value = SecretBytes("secret");
    ASSERT_EQ(k->addPassword(item), KeychainStatus::success);
  }
  // The keychain folder must be exactly 0700 after use.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  int items = 0;
  // Only ".item" files are counted. One password gives exactly one item, and that file must be
  // 0600.
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().extension() != ".item") continue;
    ++items;
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(items, 1);
  // The item was added without setting a store, and after a fresh open it is found in the
  // dataProtection store with its value intact.
  auto k = FileKeychain::open(root, &status);
  ASSERT_TRUE(k);
  SecretBytes value;
  ASSERT_EQ(k->findPassword(PasswordQuery{KeychainStore::dataProtection, "g", "s", "a"}, &value),
            KeychainStatus::success);
  EXPECT_EQ(value, SecretBytes("secret"));
  fs::remove_all(folder);
}

// A damaged or foreign item makes every lookup fail instead of looking like "not found".
TEST(FileKeychain, DamagedOrForeignItemsFailLookups) {
  // Each case damages the only item file in a fresh keychain and names the status the lookup must
  // report.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    KeychainStatus expected;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << "nonsense\n"; },
       KeychainStatus::corruptItem},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 3); }, KeychainStatus::corruptItem},
      {"group-readable", [](const fs::path& p) { ::chmod(p.c_str(), 0640); }, KeychainStatus::ioFailure},
      {"symlink",
       [](const fs::path& p) {
         // The item is renamed and a symbolic link takes its place, so the store finds a link
         // where the file should be.
         fs::rename(p, p.string() + ".real");
         fs::create_symlink(p.string() + ".real", p);
       },
       KeychainStatus::ioFailure},
      {"second link", [](const fs::path& p) { fs::create_hard_link(p, p.parent_path() / "extra"); },
       KeychainStatus::ioFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = freshFolder();
    const fs::path root = folder / "keychain";
    KeychainStatus status;
    auto k = FileKeychain::open(root.string(), &status);
    ASSERT_TRUE(k);
    KeyCreation creation;
    creation.applicationTag = tag("t");
    // The key created here writes the single ".item" file that each case then damages.
    ASSERT_EQ(k->createKey(creation, nullptr), KeychainStatus::success);
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path().extension() == ".item") c.damage(entry.path());
    }
    std::vector<KeyItem> found;
    EXPECT_EQ(
        k->findKeys(
            KeyQuery{KeychainStore::legacy, std::nullopt, KeyType::ecPrimeRandom, KeyClass::privateKey, tag("t"), {}},
            &found),
        c.expected);
    fs::remove_all(folder);
  }
}

// A keychain folder with group read and execute bits (0750) is refused: open returns nothing and
// reports ioFailure.
TEST(FileKeychain, RefusesAFolderOpenToOthers) {
  const fs::path folder = freshFolder();
  fs::create_directory(folder / "keychain");
  ::chmod((folder / "keychain").c_str(), 0750);
  KeychainStatus status;
  EXPECT_FALSE(FileKeychain::open((folder / "keychain").string(), &status));
  EXPECT_EQ(status, KeychainStatus::ioFailure);
  fs::remove_all(folder);
}

TEST(MemoryKeychain, InjectedFailuresChangeNothing) {
  MemoryKeychain k;
  // The injected failure makes createKey return ioFailure without storing a key. After
  // clearFailures the same call succeeds, and calls() counts both attempts, the failed one
  // included.
  k.failWith(KeychainOperation::createKey, KeychainStatus::ioFailure);
  KeyCreation creation;
  creation.applicationTag = tag("t");
  EXPECT_EQ(k.createKey(creation, nullptr), KeychainStatus::ioFailure);
  EXPECT_EQ(k.keyCount(), 0u);
  k.clearFailures();
  EXPECT_EQ(k.createKey(creation, nullptr), KeychainStatus::success);
  EXPECT_EQ(k.calls(KeychainOperation::createKey), 2);
}

}  // namespace
}  // namespace vorlune::platform
