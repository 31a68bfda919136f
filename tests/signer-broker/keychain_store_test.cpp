/*
 * Exercises the broker's keychain store against a ScriptedKeychain that wraps an in-memory
 * keychain. The scripted keychain counts each kind of operation, can fail the nth call of a kind
 * with a chosen status, and can run code just before the nth call to mimic another process acting
 * at that moment. Tests plant keys and secrets, call signing, transport, read, write and backend,
 * then check both the returned value or failure code and which items remain. Many tests depend on
 * the exact number and order of lookups the store makes, so changing its search sequence shifts
 * the counts passed to failOn and before. A last test drives GroupMigration::resolve over plain
 * values.
 */
#include "signer/broker/keychain_store.h"

#include <gtest/gtest.h>

#include "crypto_helpers.h"
#include "planting.h"
#include "scripted_keychain.h"

namespace vorlune::signer {
namespace {

using namespace vorlune::signer::testing;
using platform::KeychainStore;
using platform::SecretBytes;

// Returns the code of a thrown Failure<Code>, or nullopt if the call returns normally. Failures of
// other families propagate, so the comparison fails on no throw and on the wrong family alike.
template <typename Code>
std::optional<Code> failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Failure<Code>& f) {
    return f.code();
  }
  return std::nullopt;
}

SecretBytes bytesOfLength(std::size_t n, std::uint8_t fill) { return SecretBytes(std::vector<std::uint8_t>(n, fill)); }

class KeychainStoreTest : public ::testing::Test {
 protected:
  // Each test gets a fresh keychain. The store is declared after it, so by member initialisation
  // order the keychain exists before the store is built from it.
  ScriptedKeychain keychain;
  RavaveDozizedKeychainStore store{keychain};
  const std::string privateGroup = kPrivateGroup;

  // Dereferences the public point unchecked. If signing fails it throws, which fails the calling
  // test.
  std::vector<std::uint8_t> signingPublic(bool allowCreate) {
    return *store.signing(allowCreate, privateGroup).key->publicPoint();
  }
};

// ---- Key lookup and creation ----

TEST_F(KeychainStoreTest, QueryDropsTheGroupOutsideTheDataProtectionKeychain) {
  // Outside the data-protection keychain (second argument false) the query drops the access group
  // and targets the legacy store. With true it keeps the group.
  EXPECT_FALSE(keychainQuery(currentTag(), false, std::string("group")).accessGroup);
  EXPECT_EQ(keychainQuery(currentTag(), true, std::string("group")).accessGroup, "group");
  EXPECT_EQ(keychainQuery(currentTag(), false, std::string("group")).store, KeychainStore::legacy);
}

// The same key appears under the current tag, the older tag and the legacy store. Matching public
// points count as one key rather than a conflict.
TEST_F(KeychainStoreTest, SameKeySeenTwiceIsUsedOnce) {
  auto key = platform::PrivateKey::generateP256();
  ASSERT_EQ(plantKey(keychain, *key, {}), KeychainStatus::success);
  PlantedKey older;
  older.tag = olderTag();
  ASSERT_EQ(plantKey(keychain, *key, older), KeychainStatus::success);
  PlantedKey legacy;
  legacy.store = KeychainStore::legacy;
  ASSERT_EQ(plantKey(keychain, *key, legacy), KeychainStatus::success);
  EXPECT_EQ(signingPublic(false), *key->publicPoint());
}

// Two different keys conflict whether or not creation is allowed. The count staying at 2 shows
// nothing was deleted or added to resolve it.
TEST_F(KeychainStoreTest, DifferentKeysUnderTheTwoTagsConflict) {
  auto current = platform::PrivateKey::generateP256();
  auto older = platform::PrivateKey::generateP256();
  ASSERT_EQ(plantKey(keychain, *current, {}), KeychainStatus::success);
  PlantedKey o;
  o.tag = olderTag();
  ASSERT_EQ(plantKey(keychain, *older, o), KeychainStatus::success);
  for (bool allowCreate : {false, true}) {
    EXPECT_EQ(failureOf<ExistingIdentityFailure>([&] { store.signing(allowCreate, privateGroup); }),
              ExistingIdentityFailure::conflict);
  }
  EXPECT_EQ(keychain.inner().keyCount(), 2u);
}

// A key under the older tag is used in place even with allowCreate true; no creation call is made.
TEST_F(KeychainStoreTest, KeyUnderTheOlderTagIsUsedAndNeverRecreated) {
  auto key = platform::PrivateKey::generateP256();
  PlantedKey o;
  o.tag = olderTag();
  ASSERT_EQ(plantKey(keychain, *key, o), KeychainStatus::success);
  EXPECT_EQ(signingPublic(true), *key->publicPoint());
  EXPECT_EQ(keychain.calls(KeychainOperation::createKey), 0);
  EXPECT_EQ(keychain.inner().keyCount(), 1u);
}

TEST_F(KeychainStoreTest, LegacyKeyIsFoundWhenTheDataProtectionKeychainHasNone) {
  auto key = platform::PrivateKey::generateP256();
  PlantedKey legacy;
  legacy.store = KeychainStore::legacy;
  ASSERT_EQ(plantKey(keychain, *key, legacy), KeychainStatus::success);
  EXPECT_EQ(signingPublic(false), *key->publicPoint());
  // It is used where it is: not moved, not re-tagged.
  EXPECT_EQ(keysIn(keychain, currentTag(), KeychainStore::dataProtection, kSharedGroup).size(), 0u);
}

// A key whose stored size attribute is 384 fails the search as invalidKey. The store does not fall
// through to creating a fresh key.
TEST_F(KeychainStoreTest, KeysThatAreNotUsableP256SigningKeysFailTheSearch) {
  auto p384 = generateP384();
  ASSERT_TRUE(p384);
  PlantedKey big;
  big.bits = 384;
  ASSERT_EQ(plantKey(keychain, *p384, big), KeychainStatus::success);
  EXPECT_EQ(failureOf<ExistingIdentityFailure>([&] { store.signing(true, privateGroup); }),
            ExistingIdentityFailure::invalidKey);
  EXPECT_EQ(keychain.calls(KeychainOperation::createKey), 0);
}

// Only the group is set, so the other planted attributes keep their defaults while the key
// material is P-384. The refusal shows the key itself is checked, not just its attributes.
TEST_F(KeychainStoreTest, A384BitKeyClaiming256BitsIsStillRefused) {
  auto p384 = generateP384();
  PlantedKey lying;
  lying.group = privateGroup;
  ASSERT_EQ(plantKey(keychain, *p384, lying), KeychainStatus::success);
  EXPECT_EQ(failureOf<ExistingIdentityFailure>([&] { store.signing(false, privateGroup); }),
            ExistingIdentityFailure::invalidKey);
}

// An item of the public-key class under the tag is not a candidate. The search finds nothing, and
// without creation that is unavailable.
TEST_F(KeychainStoreTest, PublicKeysUnderTheTagAreNotMatched) {
  auto key = platform::PrivateKey::generateP256();
  PlantedKey pub;
  pub.keyClass = platform::KeyClass::publicKey;
  ASSERT_EQ(plantKey(keychain, *key, pub), KeychainStatus::success);
  EXPECT_EQ(failureOf<ExistingIdentityFailure>([&] { store.signing(false, privateGroup); }),
            ExistingIdentityFailure::unavailable);
}

// A failed first lookup is treated as unavailable, not as "no key yet", so no creation is
// attempted even though it is allowed.
TEST_F(KeychainStoreTest, LookupFailureIsUnavailable) {
  keychain.failOn(KeychainOperation::findKeys, 1, KeychainStatus::ioFailure);
  EXPECT_EQ(failureOf<ExistingIdentityFailure>([&] { store.signing(true, privateGroup); }),
            ExistingIdentityFailure::unavailable);
  EXPECT_EQ(keychain.calls(KeychainOperation::createKey), 0);
}

// The scripted keychain refuses the hardware creation, so two createKey calls are needed. The key
// lands under the current tag in the shared data-protection group with the signing label, and a
// later lookup returns that same key.
TEST_F(KeychainStoreTest, SigningKeyIsCreatedOnlyWhenAllowed) {
  EXPECT_EQ(failureOf<ExistingIdentityFailure>([&] { store.signing(false, privateGroup); }),
            ExistingIdentityFailure::unavailable);
  EXPECT_EQ(keychain.inner().keyCount(), 0u);

  const RavaveDozizedNativeKey created = store.signing(true, privateGroup);
  EXPECT_EQ(created.assurance, "keychain");
  // Hardware first (refused here), then software.
  EXPECT_EQ(keychain.calls(KeychainOperation::createKey), 2);
  const auto stored = keysIn(keychain, currentTag(), KeychainStore::dataProtection, kSharedGroup);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].attributes.label, kSigningKeyLabel);
  EXPECT_EQ(*stored[0].key->publicPoint(), *created.key->publicPoint());
  EXPECT_EQ(signingPublic(true), *created.key->publicPoint());
  EXPECT_EQ(keychain.inner().keyCount(), 1u);
}

// The other process's key is planted just before the hardware creation. The search that follows
// the refused creation finds it and adopts it.
TEST_F(KeychainStoreTest, CreationLostToAnotherProcessTakesItsKey) {
  auto theirs = platform::PrivateKey::generateP256();
  keychain.before(KeychainOperation::createKey, 1, [&](platform::MemoryKeychain& k) { plantKey(k, *theirs, {}); });
  EXPECT_EQ(signingPublic(true), *theirs->publicPoint());
  EXPECT_EQ(keychain.calls(KeychainOperation::createKey), 1);  // the software creation never ran
}

// The second createKey is the software creation. Failing it leaves no key and reports unavailable.
TEST_F(KeychainStoreTest, SoftwareCreationFailureStands) {
  keychain.failOn(KeychainOperation::createKey, 2, KeychainStatus::ioFailure);
  EXPECT_EQ(failureOf<ExistingIdentityFailure>([&] { store.signing(true, privateGroup); }),
            ExistingIdentityFailure::unavailable);
  // A failing search after the creation replaces the creation's failure.
  ScriptedKeychain other;
  RavaveDozizedKeychainStore otherStore(other);
  other.failOn(KeychainOperation::createKey, 2, KeychainStatus::ioFailure);
  // The search after the software failure starts at lookup 23 (see the count below); two
  // different keys appearing just then make it fail with a conflict.
  auto a = platform::PrivateKey::generateP256();
  auto b = platform::PrivateKey::generateP256();
  // The planted pair is one key in the data-protection keychain under the current tag and a
  // different one in the legacy store, so the search sees two identities.
  other.before(KeychainOperation::findKeys, 23, [&](platform::MemoryKeychain& k) {
    plantKey(k, *a, {});
    PlantedKey legacy;
    legacy.store = KeychainStore::legacy;
    plantKey(k, *b, legacy);
  });
  EXPECT_EQ(failureOf<ExistingIdentityFailure>([&] { otherStore.signing(true, privateGroup); }),
            ExistingIdentityFailure::conflict);
}

TEST_F(KeychainStoreTest, KeyCreatedButGoneOnReReadIsUnavailable) {
  // Searches are 3 lookups each (shared, private, legacy) per tag: two tags, so 6 per search.
  // before: 6; reconciliation: 2 tags x 2 groups = 4; after: 6; the search after the refused
  // hardware creation: 6; the re-read after the software creation starts at 23.
  for (int n = 23; n <= 28; ++n) keychain.failOn(KeychainOperation::findKeys, n, KeychainStatus::itemNotFound);
  EXPECT_EQ(failureOf<ExistingIdentityFailure>([&] { store.signing(true, privateGroup); }),
            ExistingIdentityFailure::unavailable);
  EXPECT_EQ(keychain.inner().keyCount(), 1u);  // the created key stays
}

// Lookup numbering used below: a search is 6 lookups (per tag: shared, private, legacy);
// before-search 1-6, reconciliation 7-10, after-search 11-16, search after the refused
// hardware creation 17-22, re-read after the software creation 23-28.
TEST_F(KeychainStoreTest, KeyThatChangedDuringReconciliationConflicts) {
  auto first = platform::PrivateKey::generateP256();
  auto second = platform::PrivateKey::generateP256();
  PlantedKey legacy;
  legacy.store = KeychainStore::legacy;
  ASSERT_EQ(plantKey(keychain.inner(), *first, legacy), KeychainStatus::success);
  // Lookup 11 starts the search after reconciliation. Planting the second key there, and hiding
  // the first at 13, makes the after-search see a different identity than the before-search.
  keychain.before(KeychainOperation::findKeys, 11, [&](platform::MemoryKeychain& k) { plantKey(k, *second, {}); });
  keychain.failOn(KeychainOperation::findKeys, 13, KeychainStatus::itemNotFound);  // the first key is gone
  EXPECT_EQ(failureOf<GroupMigrationFailure>([&] { store.signing(false, privateGroup); }),
            GroupMigrationFailure::conflict);
}

TEST_F(KeychainStoreTest, ReReadFindingAnotherKeyThanTheCreatedOneConflicts) {
  auto theirs = platform::PrivateKey::generateP256();
  // The other key is planted in the legacy store just as the re-read begins. Lookup 23 is also
  // failed, hiding the created key, so the re-read finds only the foreign key.
  keychain.before(KeychainOperation::findKeys, 23, [&](platform::MemoryKeychain& k) {
    PlantedKey legacy;
    legacy.store = KeychainStore::legacy;
    plantKey(k, *theirs, legacy);
  });
  keychain.failOn(KeychainOperation::findKeys, 23, KeychainStatus::itemNotFound);  // hides the created key
  EXPECT_EQ(failureOf<ExistingIdentityFailure>([&] { store.signing(true, privateGroup); }),
            ExistingIdentityFailure::conflict);
}

// The key sits only in the private group under the older tag. It is moved to the shared group and
// keeps its tag and label; it is not re-tagged under the current tag.
TEST_F(KeychainStoreTest, KeyOnlyInThePrivateGroupUnderTheOlderTagIsMoved) {
  auto key = platform::PrivateKey::generateP256();
  PlantedKey o;
  o.tag = olderTag();
  o.group = privateGroup;
  ASSERT_EQ(plantKey(keychain, *key, o), KeychainStatus::success);
  EXPECT_EQ(signingPublic(false), *key->publicPoint());
  EXPECT_EQ(keysIn(keychain, olderTag(), KeychainStore::dataProtection, privateGroup).size(), 0u);
  const auto moved = keysIn(keychain, olderTag(), KeychainStore::dataProtection, kSharedGroup);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].attributes.label, "planted");  // only the group changed
  EXPECT_EQ(keysIn(keychain, currentTag(), KeychainStore::dataProtection, kSharedGroup).size(), 0u);
}

TEST_F(KeychainStoreTest, KeyWithAnUnusableApplicationLabelCannotBeMoved) {
  // Application labels of 0 and 129 bytes are refused before any move is attempted, with no
  // moveKeys call. A 128-byte label, below, still works.
  for (std::size_t length : {std::size_t{0}, std::size_t{129}}) {
    ScriptedKeychain k;
    RavaveDozizedKeychainStore s(k);
    auto key = platform::PrivateKey::generateP256();
    PlantedKey p;
    p.group = privateGroup;
    p.label = std::vector<std::uint8_t>(length, 7);
    ASSERT_EQ(plantKey(k, *key, p), KeychainStatus::success);
    EXPECT_EQ(failureOf<RavaveDozizedBrokerError>([&] { s.signing(true, privateGroup); }),
              RavaveDozizedBrokerError::keyUnavailable)
        << length;
    EXPECT_EQ(k.calls(KeychainOperation::moveKeys), 0);
  }
  auto key = platform::PrivateKey::generateP256();
  PlantedKey p;
  p.group = privateGroup;
  p.label = std::vector<std::uint8_t>(128, 7);
  ASSERT_EQ(plantKey(keychain, *key, p), KeychainStatus::success);
  EXPECT_EQ(signingPublic(false), *key->publicPoint());
}

TEST_F(KeychainStoreTest, RefusedKeyMoveCountsWhenAnotherProcessMovedIt) {
  auto key = platform::PrivateKey::generateP256();
  PlantedKey p;
  p.group = privateGroup;
  ASSERT_EQ(plantKey(keychain, *key, p), KeychainStatus::success);
  // Just before the move runs, another process moves the key into the shared group, and the
  // store's own move then fails. The re-check finds the key in the shared group, so the failure is
  // accepted.
  keychain.before(KeychainOperation::moveKeys, 1, [&](platform::MemoryKeychain& k) {
    k.moveKeys(keychainQuery(currentTag(), true, privateGroup), kSharedGroup);
  });
  keychain.failOn(KeychainOperation::moveKeys, 1, KeychainStatus::ioFailure);
  EXPECT_EQ(signingPublic(false), *key->publicPoint());

  ScriptedKeychain k2;
  RavaveDozizedKeychainStore s2(k2);
  ASSERT_EQ(plantKey(k2, *key, p), KeychainStatus::success);
  // The same refused move with no helping process leaves the key stranded, so the failure stands
  // as keyUnavailable.
  k2.failOn(KeychainOperation::moveKeys, 1, KeychainStatus::ioFailure);
  EXPECT_EQ(failureOf<RavaveDozizedBrokerError>([&] { s2.signing(false, privateGroup); }),
            RavaveDozizedBrokerError::keyUnavailable);
}

TEST_F(KeychainStoreTest, UnknownPrivateGroupFailsBeforeAnyKeychainAccess) {
  // A trailing dot, an empty string and an unrelated name are each refused by signing, read and
  // write. No lookup runs for any of them.
  for (const std::string group : {"QM7RZK2D4W.app.vorlune.local.device-signer.", "", "other"}) {
    EXPECT_EQ(failureOf<RavaveDozizedBrokerError>([&] { store.signing(true, group); }),
              RavaveDozizedBrokerError::keyUnavailable);
    EXPECT_EQ(failureOf<RavaveDozizedBrokerError>([&] { store.read(kRecoveryAccount, group); }),
              RavaveDozizedBrokerError::keyUnavailable);
    EXPECT_EQ(
        failureOf<RavaveDozizedBrokerError>([&] { store.write(kRecoveryAccount, bytesOfLength(3, 1).span(), group); }),
        RavaveDozizedBrokerError::keyUnavailable);
  }
  EXPECT_EQ(keychain.calls(KeychainOperation::findKeys) + keychain.calls(KeychainOperation::findPassword), 0);
}

TEST_F(KeychainStoreTest, BackendAcceptsOnlyTheTwoConfigurations) {
  // Near misses of the two known prefixes are refused: a missing dot, an extra dot, an empty
  // string and a changed component. Only the two constants are accepted, and none of this touches
  // the keychain.
  for (const std::string prefix : {"app.vorlune.local.installation-key.v1", "app.vorlune.local.installation-key.v1..",
                                   "", "brio.vorlune.installation-key.v1"}) {
    EXPECT_EQ(failureOf<RavaveDozizedBrokerError>([&] { store.backend(prefix); }),
              RavaveDozizedBrokerError::keyUnavailable)
        << prefix;
  }
  EXPECT_NO_THROW(store.backend(kLocalInstallationTagPrefix));
  EXPECT_NO_THROW(store.backend(kBrioInstallationTagPrefix));
  EXPECT_EQ(keychain.calls(KeychainOperation::findKeys) + keychain.calls(KeychainOperation::findPassword), 0);
}

TEST_F(KeychainStoreTest, InstallationKeyIsLookupOnly) {
  // Looking up an installation key never creates one: with nothing planted it fails, and the
  // keychain stays empty.
  const RavaveDozizedBackend backend = store.backend(kLocalInstallationTagPrefix);
  EXPECT_EQ(failureOf<RavaveDozizedBrokerError>([&] { backend.installationKey(installationID()); }),
            RavaveDozizedBrokerError::keyUnavailable);
  EXPECT_EQ(keychain.calls(KeychainOperation::createKey), 0);
  EXPECT_EQ(keychain.inner().keyCount(), 0u);

  auto key = platform::PrivateKey::generateP256();
  ASSERT_EQ(plantInstallationKey(keychain, *key), KeychainStatus::success);
  const RavaveDozizedNativeKey found = backend.installationKey(installationID());
  EXPECT_EQ(*found.key->publicPoint(), *key->publicPoint());
  EXPECT_EQ(found.assurance, "keychain");
  // A key in the shared group under the same tag is not the installation key's place.
  EXPECT_EQ(
      failureOf<RavaveDozizedBrokerError>([&] { backend.installationKey("1f1e2d3c-4b5a-4697-8a8b-9c0d1e2f3a4b"); }),
      RavaveDozizedBrokerError::keyUnavailable);
}

// ---- Transport key ----

TEST_F(KeychainStoreTest, MalformedTransportItemsAreNeverReplaced) {
  // Items of 31 and 33 bytes, and a 32-byte item from fill byte 0, are each refused with or
  // without permission to create. Each is left exactly as stored, and no add is attempted over it.
  for (const SecretBytes& bad : {bytesOfLength(31, 5), bytesOfLength(33, 5), bytesOfLength(32, 0)}) {
    ScriptedKeychain k;
    RavaveDozizedKeychainStore s(k);
    ASSERT_EQ(plantSecret(k.inner(), kSharedGroup, kTransportAccount, bad), KeychainStatus::success);
    for (bool allowCreate : {false, true}) {
      EXPECT_EQ(failureOf<SecretStoreFailure>([&] { s.transport(allowCreate, privateGroup); }),
                SecretStoreFailure::unavailable);
    }
    EXPECT_EQ(secretIn(k, kSharedGroup, kTransportAccount), bad);
    EXPECT_EQ(k.calls(KeychainOperation::addPassword), 0);
  }
}

// Without permission nothing is stored. With it, a 32-byte private key goes into the shared group
// under the transport account. The stored bytes yield the same public key, and a later read
// without create returns it.
TEST_F(KeychainStoreTest, TransportKeyIsCreatedOnlyWhenAllowed) {
  EXPECT_EQ(failureOf<SecretStoreFailure>([&] { store.transport(false, privateGroup); }),
            SecretStoreFailure::unavailable);
  EXPECT_EQ(keychain.inner().passwordCount(), 0u);
  const X25519PrivateKey key = store.transport(true, privateGroup);
  const auto stored = secretIn(keychain, kSharedGroup, kTransportAccount);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 32u);
  EXPECT_EQ(X25519PrivateKey::fromRaw(stored->span())->rawPublic(), key.rawPublic());
  EXPECT_EQ(store.transport(false, privateGroup).rawPublic(), key.rawPublic());
}

TEST_F(KeychainStoreTest, SecondCreatorTakesTheFirstOnesTransportKey) {
  const X25519PrivateKey theirs = X25519PrivateKey::generate();
  // Another creator stores its key just before this store's first add. The store then returns that
  // key instead of its own.
  keychain.before(KeychainOperation::addPassword, 1, [&](platform::MemoryKeychain& k) {
    const ZeroizingBytes raw = theirs.rawPrivate();
    plantSecret(k, kSharedGroup, kTransportAccount, SecretBytes(raw.view()));
  });
  EXPECT_EQ(store.transport(true, privateGroup).rawPublic(), theirs.rawPublic());
}

// The add fails, but a valid key is already stored by then, so that key is returned. With nothing
// stored, the same add failure becomes keyUnavailable.
TEST_F(KeychainStoreTest, TransportAddFailureIsMadeGoodOnlyByAStoredKey) {
  const X25519PrivateKey theirs = X25519PrivateKey::generate();
  keychain.before(KeychainOperation::addPassword, 1, [&](platform::MemoryKeychain& k) {
    const ZeroizingBytes raw = theirs.rawPrivate();
    plantSecret(k, kSharedGroup, kTransportAccount, SecretBytes(raw.view()));
  });
  keychain.failOn(KeychainOperation::addPassword, 1, KeychainStatus::ioFailure);
  EXPECT_EQ(store.transport(true, privateGroup).rawPublic(), theirs.rawPublic());

  ScriptedKeychain k2;
  RavaveDozizedKeychainStore s2(k2);
  k2.failOn(KeychainOperation::addPassword, 1, KeychainStatus::ioFailure);
  EXPECT_EQ(failureOf<RavaveDozizedBrokerError>([&] { s2.transport(true, privateGroup); }),
            RavaveDozizedBrokerError::keyUnavailable);
}

TEST_F(KeychainStoreTest, TransportKeyChangedOrGoneAfterTheAddIsRefused) {
  // Reads: 2 (shared, private) for the first read; after the add the verifying read is 3 and 4.
  keychain.before(KeychainOperation::findPassword, 3, [&](platform::MemoryKeychain& k) {
    platform::PasswordUpdate update;
    const ZeroizingBytes raw = X25519PrivateKey::generate().rawPrivate();
    update.value = SecretBytes(raw.view());
    k.updatePassword(RavaveDozizedKeychainStore::query(kTransportAccount, kSharedGroup), update);
  });
  EXPECT_EQ(failureOf<SecretStoreFailure>([&] { store.transport(true, privateGroup); }), SecretStoreFailure::conflict);

  ScriptedKeychain k2;
  RavaveDozizedKeychainStore s2(k2);
  k2.failOn(KeychainOperation::findPassword, 3, KeychainStatus::itemNotFound);
  k2.failOn(KeychainOperation::findPassword, 4, KeychainStatus::itemNotFound);
  EXPECT_EQ(failureOf<SecretStoreFailure>([&] { s2.transport(true, privateGroup); }), SecretStoreFailure::unavailable);
}

// ---- Generic-password items and their migration ----

TEST_F(KeychainStoreTest, ItemOnlyInThePrivateGroupIsMovedWhenRead) {
  // Reading an item found only in the private group moves it: afterwards it exists only in the
  // shared group.
  const SecretBytes token("token-bytes");
  ASSERT_EQ(plantSecret(keychain, privateGroup, kRecoveryAccount, token), KeychainStatus::success);
  EXPECT_EQ(store.read(kRecoveryAccount, privateGroup), token);
  EXPECT_FALSE(secretIn(keychain, privateGroup, kRecoveryAccount));
  EXPECT_EQ(secretIn(keychain, kSharedGroup, kRecoveryAccount), token);
}

// Equal copies in both groups can be read. A write is refused as a conflict before any update, and
// the private copy stays.
TEST_F(KeychainStoreTest, EqualCopiesReadButRefuseWrites) {
  const SecretBytes token("same");
  ASSERT_EQ(plantSecret(keychain, privateGroup, kRecoveryAccount, token), KeychainStatus::success);
  ASSERT_EQ(plantSecret(keychain, kSharedGroup, kRecoveryAccount, token), KeychainStatus::success);
  EXPECT_EQ(store.read(kRecoveryAccount, privateGroup), token);
  EXPECT_EQ(failureOf<GroupMigrationFailure>([&] { store.write(kRecoveryAccount, token.span(), privateGroup); }),
            GroupMigrationFailure::conflict);
  EXPECT_EQ(keychain.calls(KeychainOperation::updatePassword), 0);
}

TEST_F(KeychainStoreTest, DifferentCopiesConflict) {
  ASSERT_EQ(plantSecret(keychain, privateGroup, kRecoveryAccount, SecretBytes("one")), KeychainStatus::success);
  ASSERT_EQ(plantSecret(keychain, kSharedGroup, kRecoveryAccount, SecretBytes("two")), KeychainStatus::success);
  EXPECT_EQ(failureOf<GroupMigrationFailure>([&] { store.read(kRecoveryAccount, privateGroup); }),
            GroupMigrationFailure::conflict);
  EXPECT_EQ(
      failureOf<GroupMigrationFailure>([&] { store.write(kRecoveryAccount, SecretBytes("x").span(), privateGroup); }),
      GroupMigrationFailure::conflict);
}

// The first write adds the item and the second updates it. The repeated equal write succeeds, and
// only one password item ever exists.
TEST_F(KeychainStoreTest, WritesAddReplaceAndRepeat) {
  store.write(kRecoveryAccount, SecretBytes("first").span(), privateGroup);
  EXPECT_EQ(secretIn(keychain, kSharedGroup, kRecoveryAccount), SecretBytes("first"));
  store.write(kRecoveryAccount, SecretBytes("second").span(), privateGroup);
  store.write(kRecoveryAccount, SecretBytes("second").span(), privateGroup);
  EXPECT_EQ(store.read(kRecoveryAccount, privateGroup), SecretBytes("second"));
  EXPECT_EQ(keychain.inner().passwordCount(), 1u);
}

// The private item is moved to the shared group before being overwritten, so no copy is left in
// the private group.
TEST_F(KeychainStoreTest, WriteMovesAPrivateItemFirst) {
  ASSERT_EQ(plantSecret(keychain, privateGroup, kRecoveryAccount, SecretBytes("old")), KeychainStatus::success);
  store.write(kRecoveryAccount, SecretBytes("new").span(), privateGroup);
  EXPECT_FALSE(secretIn(keychain, privateGroup, kRecoveryAccount));
  EXPECT_EQ(secretIn(keychain, kSharedGroup, kRecoveryAccount), SecretBytes("new"));
}

TEST_F(KeychainStoreTest, FailedWriteIsMadeGoodOnlyByTheSameValue) {
  ASSERT_EQ(plantSecret(keychain, kSharedGroup, kRecoveryAccount, SecretBytes("old")), KeychainStatus::success);
  // Another process writes the same value just before the store's update fails. A re-read that
  // finds the intended value turns the failure into success.
  keychain.before(KeychainOperation::updatePassword, 1, [](platform::MemoryKeychain& k) {
    platform::PasswordUpdate update;
    update.value = SecretBytes("new");
    k.updatePassword(RavaveDozizedKeychainStore::query(kRecoveryAccount, kSharedGroup), update);
  });
  keychain.failOn(KeychainOperation::updatePassword, 1, KeychainStatus::ioFailure);
  EXPECT_NO_THROW(store.write(kRecoveryAccount, SecretBytes("new").span(), privateGroup));

  ScriptedKeychain k2;
  RavaveDozizedKeychainStore s2(k2);
  ASSERT_EQ(plantSecret(k2, kSharedGroup, kRecoveryAccount, SecretBytes("old")), KeychainStatus::success);
  // With no such helper, the failed update stands as keyUnavailable.
  k2.failOn(KeychainOperation::updatePassword, 1, KeychainStatus::ioFailure);
  EXPECT_EQ(
      failureOf<RavaveDozizedBrokerError>([&] { s2.write(kRecoveryAccount, SecretBytes("new").span(), privateGroup); }),
      RavaveDozizedBrokerError::keyUnavailable);

  // A failed add, then someone else's equal value: success.
  ScriptedKeychain k3;
  RavaveDozizedKeychainStore s3(k3);
  // A failed add is forgiven in the same way when an equal value is found already stored.
  k3.before(KeychainOperation::addPassword, 1,
            [](platform::MemoryKeychain& k) { plantSecret(k, kSharedGroup, kRecoveryAccount, SecretBytes("new")); });
  k3.failOn(KeychainOperation::addPassword, 1, KeychainStatus::ioFailure);
  EXPECT_NO_THROW(s3.write(kRecoveryAccount, SecretBytes("new").span(), privateGroup));

  // A failing re-read replaces the first failure.
  ScriptedKeychain k4;
  RavaveDozizedKeychainStore s4(k4);
  k4.failOn(KeychainOperation::updatePassword, 1, KeychainStatus::ioFailure);
  ASSERT_EQ(plantSecret(k4, kSharedGroup, kRecoveryAccount, SecretBytes("old")), KeychainStatus::success);
  // A different value appears in the private group at the fourth read. The re-read after the
  // failed update sees two differing copies, so the outcome is a migration conflict instead of
  // keyUnavailable.
  k4.before(KeychainOperation::findPassword, 4, [&](platform::MemoryKeychain& k) {
    plantSecret(k, privateGroup, kRecoveryAccount, SecretBytes("different"));
  });
  EXPECT_EQ(
      failureOf<GroupMigrationFailure>([&] { s4.write(kRecoveryAccount, SecretBytes("new").span(), privateGroup); }),
      GroupMigrationFailure::conflict);
}

TEST_F(KeychainStoreTest, WriteIsVerified) {
  // Reads before the update: read (2 calls) and the private check (1); the verify read is 4 and 5.
  keychain.before(KeychainOperation::findPassword, 4, [](platform::MemoryKeychain& k) {
    platform::PasswordUpdate update;
    update.value = SecretBytes("theirs");
    k.updatePassword(RavaveDozizedKeychainStore::query(kRecoveryAccount, kSharedGroup), update);
  });
  EXPECT_EQ(
      failureOf<SecretStoreFailure>([&] { store.write(kRecoveryAccount, SecretBytes("ours").span(), privateGroup); }),
      SecretStoreFailure::conflict);

  ScriptedKeychain k2;
  RavaveDozizedKeychainStore s2(k2);
  k2.failOn(KeychainOperation::findPassword, 4, KeychainStatus::itemNotFound);
  k2.failOn(KeychainOperation::findPassword, 5, KeychainStatus::itemNotFound);
  EXPECT_EQ(
      failureOf<SecretStoreFailure>([&] { s2.write(kRecoveryAccount, SecretBytes("ours").span(), privateGroup); }),
      SecretStoreFailure::unavailable);
}

TEST_F(KeychainStoreTest, ReadStatusesOtherThanNotFoundAreKeyUnavailable) {
  // Only not-found means "absent". A corrupt-item status on the second read is reported as
  // keyUnavailable.
  keychain.failOn(KeychainOperation::findPassword, 2, KeychainStatus::corruptItem);
  EXPECT_EQ(failureOf<RavaveDozizedBrokerError>([&] { store.read(kRecoveryAccount, privateGroup); }),
            RavaveDozizedBrokerError::keyUnavailable);
}

// The reconciliation rule itself, over plain values.
TEST(GroupMigrationRule, EveryBranch) {
  using Item = std::string;
  // World holds the two groups' values and counts move calls. ruleFor wires the reads to it, uses
  // the item's bytes as its identity, and has move run the scenario after counting.
  struct World {
    std::optional<Item> shared, priv;
    int moves = 0;
  };
  auto ruleFor = [](World& w, std::function<void(World&)> move) {
    GroupMigration<Item> m;
    m.readShared = [&w] { return w.shared; };
    m.readPrivate = [&w] { return w.priv; };
    m.identity = [](const Item& i) { return std::vector<std::uint8_t>(i.begin(), i.end()); };
    m.move = [&w, move](const Item&) {
      ++w.moves;
      move(w);
    };
    return m;
  };
  auto moveOk = [](World& w) {
    w.shared = w.priv;
    w.priv.reset();
  };
  auto moveRefused = [](World&) { throw BrokerFailure(RavaveDozizedBrokerError::keyUnavailable); };

  {
    World w;
    // Nothing in either group resolves to nullopt.
    EXPECT_EQ(ruleFor(w, moveOk).resolve(), std::nullopt);
  }
  {
    World w{"a", std::nullopt};
    // Shared only: returned as is, with no move.
    EXPECT_EQ(ruleFor(w, moveOk).resolve(), "a");
    EXPECT_EQ(w.moves, 0);
  }
  {
    World w{"a", "a"};
    // Equal copies: the shared value is returned and the private copy is left.
    EXPECT_EQ(ruleFor(w, moveOk).resolve(), "a");
    EXPECT_EQ(w.priv, "a");
  }
  {
    World w{"a", "b"};
    // Differing copies are a conflict.
    EXPECT_EQ(failureOf<GroupMigrationFailure>([&] { ruleFor(w, moveOk).resolve(); }), GroupMigrationFailure::conflict);
  }
  {
    World w{std::nullopt, "a"};
    // Private only: moved, then returned from the shared group.
    EXPECT_EQ(ruleFor(w, moveOk).resolve(), "a");
    EXPECT_EQ(w.shared, "a");
  }
  {
    World w{std::nullopt, "a"};
    // The move throws and nothing changed, so its error propagates.
    EXPECT_EQ(failureOf<RavaveDozizedBrokerError>([&] { ruleFor(w, moveRefused).resolve(); }),
              RavaveDozizedBrokerError::keyUnavailable);
  }
  {
    World w{std::nullopt, "a"};
    auto movedByOther = [](World& v) {
      v.shared = "a";
      v.priv.reset();
      throw BrokerFailure(RavaveDozizedBrokerError::keyUnavailable);
    };
    // The move throws, but the shared group now holds the same value, so it succeeds.
    EXPECT_EQ(ruleFor(w, movedByOther).resolve(), "a");
  }
  {
    World w{std::nullopt, "a"};
    auto otherArrived = [](World& v) {
      v.shared = "b";
      v.priv.reset();
      throw BrokerFailure(RavaveDozizedBrokerError::keyUnavailable);
    };
    // The move throws and a different value arrived in the shared group: conflict.
    EXPECT_EQ(failureOf<GroupMigrationFailure>([&] { ruleFor(w, otherArrived).resolve(); }),
              GroupMigrationFailure::conflict);
  }
  {
    World w{std::nullopt, "a"};
    auto vanished = [](World& v) { v.priv.reset(); };
    // The move returns, but the value is in neither group: unavailable.
    EXPECT_EQ(failureOf<GroupMigrationFailure>([&] { ruleFor(w, vanished).resolve(); }),
              GroupMigrationFailure::unavailable);
  }
  {
    World w{std::nullopt, "a"};
    auto replaced = [](World& v) {
      v.shared = "b";
      v.priv.reset();
    };
    // The move returns, but the shared group holds another value: conflict.
    EXPECT_EQ(failureOf<GroupMigrationFailure>([&] { ruleFor(w, replaced).resolve(); }),
              GroupMigrationFailure::conflict);
  }
}

}  // namespace
}  // namespace vorlune::signer

namespace vorlune::signer {
namespace {

// With a team identifier given, both group names start with it. Recovery writes go to the team's
// shared group, not the default one. The default private group is then refused before any lookup.
TEST(KeychainStoreTeam, AccessGroupsAreNamedAfterTheTeam) {
  testing::ScriptedKeychain keychain;
  RavaveDozizedKeychainStore store(keychain, "AB12CD34EF");
  EXPECT_EQ(store.sharedAccessGroup(), "AB12CD34EF.vorlune.ravave-dozized.v1");
  EXPECT_EQ(store.localPrivateAccessGroup(), "AB12CD34EF.app.vorlune.local.device-signer");
  const RavaveDozizedBackend backend = store.backend(kLocalInstallationTagPrefix);
  backend.writeRecovery(kRecoveryAccount, platform::SecretBytes("v").span());
  EXPECT_TRUE(testing::secretIn(keychain.inner(), "AB12CD34EF.vorlune.ravave-dozized.v1", kRecoveryAccount));
  EXPECT_FALSE(testing::secretIn(keychain.inner(), testing::kSharedGroup, kRecoveryAccount));
  EXPECT_EQ(failureOf<RavaveDozizedBrokerError>([&] { store.read(kRecoveryAccount, testing::kPrivateGroup); }),
            RavaveDozizedBrokerError::keyUnavailable);
}

}  // namespace
}  // namespace vorlune::signer
