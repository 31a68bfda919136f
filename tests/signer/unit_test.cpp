// Unit tables of the signer's pure parts, and of the identity lock's file rules.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/keychain/memory_keychain.h"
#include "signer/identity_lock.h"
#include "signer/installation_commands.h"
#include "signer/installation_key.h"
#include "signer/peer_identity.h"
#include "signer/signer_error.h"

namespace vorlune::signer {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// Builds the short-form DER encoding of a signature: a SEQUENCE (0x30) holding two INTEGERs
// (0x02), each with a one-byte length. For example, a 32-byte r and a 32-byte s give a sequence
// length of 4 + 32 + 32 = 68 and 70 bytes in total.
Bytes der(const Bytes& r, const Bytes& s) {
  Bytes out = {0x30, static_cast<std::uint8_t>(4 + r.size() + s.size()), 0x02, static_cast<std::uint8_t>(r.size())};
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), {0x02, static_cast<std::uint8_t>(s.size())});
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each case gives rawECDSASignature a DER input and expects either the 64-byte r||s form or no
// value. Per the table, a 33-byte r with a zero first byte loses that byte, and shorter integers
// are left-padded with zeros to 32 bytes. Long-form lengths are accepted and the outer sequence
// length is not checked. Any other oversized integer, the length bytes 0x80 and 0x83, wrong tags,
// trailing bytes and inputs under 8 bytes are refused.
TEST(RawECDSASignature, ConversionTable) {
  const Bytes r32 = repeat(32, 0x11), s32 = repeat(32, 0x22);
  // 0x91 has its top bit set, so DER prefixes a zero byte to keep the integer positive; r33 is
  // that 33-byte form.
  Bytes r33 = concat({{0x00}, repeat(32, 0x91)});
  const Bytes expected = concat({r32, s32});
  struct Case {
    const char* name;
    Bytes input;
    std::optional<Bytes> output;
  };
  // The same signature with 0x81 long-form lengths: the sequence length 68 and r's length 0x20
  // (32) each take two bytes, while s keeps a short-form length.
  Bytes longForm = {0x30, 0x81, 68, 0x02, 0x81, 0x20};
  longForm.insert(longForm.end(), r32.begin(), r32.end());
  longForm.insert(longForm.end(), {0x02, 0x20});
  longForm.insert(longForm.end(), s32.begin(), s32.end());
  Bytes wrongSequenceLength = der(r32, s32);
  // The sequence now claims 16 bytes although 68 follow; the table still expects the plain result.
  wrongSequenceLength[1] = 0x10;
  Bytes trailing = der(r32, s32);
  trailing.push_back(0x00);
  Bytes badSecondTag = der(r32, s32);
  // Index 36 is the tag of s: 2 sequence header bytes, r's tag and length, then the 32 bytes of r.
  badSecondTag[4 + 32] = 0x03;
  Bytes length80 = der(r32, s32);
  length80[3] = 0x80;
  Bytes length83 = der(r32, s32);
  length83[3] = 0x83;
  Bytes notSequence = der(r32, s32);
  // 0x31 replaces the SEQUENCE tag.
  notSequence[0] = 0x31;
  // The last two inputs are hand-built. The first is 7 bytes long. In the second, r claims 16
  // bytes where only 4 follow its length byte.
  const std::vector<Case> cases = {
      {"plain", der(r32, s32), expected},
      {"r with leading zero", der(r33, s32), concat({repeat(32, 0x91), s32})},
      {"short r padded", der(repeat(31, 0x33), s32), concat({{0x00}, repeat(31, 0x33), s32})},
      {"empty r padded", der({}, s32), concat({repeat(32, 0), s32})},
      {"long-form lengths", longForm, expected},
      {"sequence length disagrees", wrongSequenceLength, expected},
      {"r of 33 without zero", der(repeat(33, 0x44), s32), std::nullopt},
      {"length byte 0x80", length80, std::nullopt},
      {"length byte 0x83", length83, std::nullopt},
      {"second tag not integer", badSecondTag, std::nullopt},
      {"byte after s", trailing, std::nullopt},
      {"not a sequence", notSequence, std::nullopt},
      {"shorter than 8", Bytes{0x30, 0x05, 0x02, 0x01, 0x01, 0x02, 0x01}, std::nullopt},
      {"r runs past the end", Bytes{0x30, 0x06, 0x02, 0x10, 0x01, 0x02, 0x01, 0x01}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rawECDSASignature(c.input);
    // Presence is asserted first, so *c.output is only read when both sides hold a value;
    // SCOPED_TRACE labels any failure with the case name.
    ASSERT_EQ(out.has_value(), c.output.has_value());
    if (out) {
      EXPECT_EQ(Bytes(out->begin(), out->end()), *c.output);
    }
  }
}

TEST(InstallationProof, SevenLinesInOrder) {
  // The proof is a fixed tag line followed by method, path, a 64-character field, timestamp, a
  // 43-character field and installation id. Every line ends in a newline, the last one included,
  // which gives exactly seven.
  const std::string proof = installationProof("POST", "/v1/feedback", std::string(64, 'b'), "1767225600",
                                              std::string(43, 'n'), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(proof, "vorlune-installation-proof-v1\nPOST\n/v1/feedback\n" + std::string(64, 'b') + "\n1767225600\n" +
                       std::string(43, 'n') + "\n0f8fad5b-d9cb-469f-a165-70867728950e\n");
  EXPECT_EQ(std::count(proof.begin(), proof.end(), '\n'), 7);
}

TEST(ValuePatterns, InstallationIdAndPaths) {
  // Accepted ids are lowercase hex in 8-4-4-4-12 groups, with the third group starting 1, 3, 4 or
  // 5 and the fourth starting 8, 9, a or b. Refused are 0 or 6 in the third group, 7 or c in the
  // fourth, a misplaced dash, one digit too few or too many, uppercase, a non-hex letter, and the
  // empty string.
  for (const char* good : {"0f8fad5b-d9cb-169f-8165-70867728950e", "0f8fad5b-d9cb-569f-b165-70867728950e",
                           "00000000-0000-4000-9000-000000000000", "ffffffff-ffff-3fff-afff-ffffffffffff"}) {
    EXPECT_TRUE(matchesInstallationId(good)) << good;
  }
  for (const char* bad : {"0f8fad5b-d9cb-069f-a165-70867728950e", "0f8fad5b-d9cb-669f-a165-70867728950e",
                          "0f8fad5b-d9cb-469f-7165-70867728950e", "0f8fad5b-d9cb-469f-c165-70867728950e",
                          "0f8fad5bd9cb-469f-a165-70867728950e0", "0f8fad5b-d9cb-469f-a165-70867728950",
                          "0f8fad5b-d9cb-469f-a165-70867728950e0", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                          "0f8fad5b-d9cb-469f-a165-70867728950g", ""}) {
    EXPECT_FALSE(matchesInstallationId(bad)) << bad;
  }
  for (const char* path : {"/v1/league/submissions", "/v1/league/heartbeats", "/v1/protected-storage/status",
                           "/v1/protected-storage/custody/prepare", "/v1/protected-storage/custody/commit",
                           "/v1/protected-storage/custody/restore", "/v1/protected-storage/custody/release",
                           "/v1/feedback", "/v4/family-sessions"}) {
    EXPECT_TRUE(matchesRequestPath(path)) << path;
  }
  // Paths match only as whole strings: a trailing slash, a missing leading slash, a query or a
  // bare prefix is refused.
  for (const char* bad : {"/v4/family-sessions/", "v1/feedback", "/v1/feedback?x", "/v1/league/", ""}) {
    EXPECT_FALSE(matchesRequestPath(bad)) << bad;
  }
  // The expected parent identifier depends on the path; the heartbeat path and the
  // protected-storage status path map to different parents.
  EXPECT_STREQ(expectedParentForPath("/v1/league/heartbeats"), "app.vorlune.local");
  EXPECT_STREQ(expectedParentForPath("/v1/protected-storage/status"), "app.vorlune.local.runtime");
}

TEST(InstallationKey, LookupFailuresOtherThanNotFoundFailTheCommand) {
  // For each listed operation, a forced ioFailure must surface as keyUnavailable rather than be
  // taken for a missing key. The call must also leave the key count unchanged and no transaction
  // open.
  for (auto op : {platform::KeychainOperation::findKeys, platform::KeychainOperation::findPassword,
                  platform::KeychainOperation::beginTransaction, platform::KeychainOperation::createKey}) {
    platform::MemoryKeychain keychain;
    if (op == platform::KeychainOperation::findPassword) {
      loadOrCreateKey(keychain, "id");  // a key must exist for the marker to be read
    }
    // The failure is armed after the setup call, so only the call under test sees it.
    keychain.failWith(op, platform::KeychainStatus::ioFailure);
    const std::size_t before = keychain.keyCount();
    try {
      loadOrCreateKey(keychain, "id");
      ADD_FAILURE() << "no failure";
    } catch (const SignerFailure& f) {
      EXPECT_EQ(f.error, SignerError::keyUnavailable);
    }
    // before is read after the setup key exists; a key created and then not rolled back would
    // raise the count here.
    EXPECT_EQ(keychain.keyCount(), before);
    EXPECT_EQ(keychain.transactionDepth(), 0);
  }
}

TEST(InstallationKey, StatesOfTheKey) {
  platform::MemoryKeychain keychain;
  // On an empty in-memory keychain, the first call creates one key and one marker password and
  // reports the assurance "keychain".
  const auto created = loadOrCreateKey(keychain, "id");
  EXPECT_EQ(created.assurance, "keychain");
  EXPECT_EQ(keychain.keyCount(), 1u);
  EXPECT_EQ(keychain.passwordCount(), 1u);

  // Marked: returned without writing.
  const int adds = keychain.calls(platform::KeychainOperation::addPassword);
  EXPECT_EQ(loadOrCreateKey(keychain, "id").key->publicPoint(), created.key->publicPoint());
  EXPECT_EQ(keychain.calls(platform::KeychainOperation::addPassword), adds);

  // A legacy key without marker gets one.
  platform::MemoryKeychain unmarked;
  auto key = platform::PrivateKey::generateP256();
  platform::KeyAttributes legacy;
  legacy.store = platform::KeychainStore::legacy;
  // The installation key is looked up by application tag: the installation prefix followed by the
  // id.
  const std::string tag = std::string(kInstallationTagPrefix) + "id";
  legacy.applicationTag.assign(tag.begin(), tag.end());
  ASSERT_EQ(unmarked.addKey(legacy, *key), platform::KeychainStatus::success);
  EXPECT_EQ(loadOrCreateKey(unmarked, "id").key->publicPoint(), key->publicPoint());
  EXPECT_EQ(unmarked.passwordCount(), 1u);
  EXPECT_EQ(unmarked.keyCount(), 1u);

  // A marker of another value stays; every later call tries to add the current one again.
  platform::MemoryKeychain stale;
  ASSERT_EQ(stale.addKey(legacy, *key), platform::KeychainStatus::success);
  platform::PasswordItem old;
  old.store = platform::KeychainStore::legacy;
  old.service = kAccessMarkerService;
  old.account = "id";
  old.value = platform::SecretBytes(std::string(32, 'x'));
  ASSERT_EQ(stale.addPassword(old), platform::KeychainStatus::success);
  // Counting the setup add, addPassword has been called 2 times after the first lookup and 3 after
  // the second. The old marker value is still read back afterwards.
  for (int call = 1; call <= 2; ++call) {
    EXPECT_EQ(loadOrCreateKey(stale, "id").key->publicPoint(), key->publicPoint());
    EXPECT_EQ(stale.calls(platform::KeychainOperation::addPassword), 1 + call);
  }
  platform::SecretBytes kept;
  ASSERT_EQ(stale.findPassword({platform::KeychainStore::legacy, std::nullopt, kAccessMarkerService, "id"}, &kept),
            platform::KeychainStatus::success);
  EXPECT_EQ(kept, old.value);

  // A data-protection key wins over the legacy store, and its token decides the assurance.
  platform::KeyAttributes enclave = legacy;
  enclave.store = platform::KeychainStore::dataProtection;
  enclave.accessGroup = "group";
  enclave.tokenId = kSecureEnclaveTokenId;
  auto other = platform::PrivateKey::generateP256();
  ASSERT_EQ(unmarked.addKey(enclave, *other), platform::KeychainStatus::success);
  const auto found = loadOrCreateKey(unmarked, "id");
  EXPECT_EQ(found.assurance, "secure-enclave");
  EXPECT_EQ(found.key->publicPoint(), other->publicPoint());
}

// resourcesPath maps a signer executable path to its bundle's Contents/Resources folder. It
// accepts both the nested helper-bundle layout and a binary placed directly in Resources. It
// refuses relative paths, . or .. parts, a missing .app component, a MacOS folder without a helper
// bundle, a different file name, and no bundle above Contents.
TEST(PeerIdentity, ResourcesPathTable) {
  const std::string id = "app.vorlune.local.device-signer";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/A/B.app/Contents/Helpers/VorluneDeviceSigner.app/Contents/MacOS/VorluneDeviceSigner",
       "/A/B.app/Contents/Resources"},
      {"/A/B.app/Contents/Resources/VorluneDeviceSigner", "/A/B.app/Contents/Resources"},
      {"/B.app/Contents/Resources/VorluneDeviceSigner", "/B.app/Contents/Resources"},
      {"/A/B/Contents/Resources/VorluneDeviceSigner", std::nullopt},
      {"A/B.app/Contents/Resources/VorluneDeviceSigner", std::nullopt},
      {"/A/../B.app/Contents/Resources/VorluneDeviceSigner", std::nullopt},
      {"/A/./B.app/Contents/Resources/VorluneDeviceSigner", std::nullopt},
      {"/A/B.app/Contents/MacOS/VorluneDeviceSigner", std::nullopt},
      {"/A/B.app/Contents/Resources/VorluneDeviceSigner2", std::nullopt},
      {"/Contents/Resources/VorluneDeviceSigner", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    std::optional<std::string> got;
    try {
      // A thrown Failure leaves got empty, so that case compares equal to nullopt.
      got = RavaveDozizedPeerIdentity::resourcesPath(path, id);
    } catch (RavaveDozizedPeerIdentity::Failure) {
    }
    EXPECT_EQ(got, expected);
  }
  // A valid path is not enough: the same path with an identifier other than id must throw.
  EXPECT_THROW(RavaveDozizedPeerIdentity::resourcesPath(cases[0].first, "brio.vorlune.device-signer"),
               RavaveDozizedPeerIdentity::Failure);
}

// Files for the secure open live under the build tree: /tmp is writable by everyone.
class SecureOpen : public ::testing::Test {
 protected:
  // Each setup gives a fresh folder holding a non-empty script named tool with mode 0755, which is
  // the state that must open.
  void SetUp() override {
    fs::create_directories(TEST_WORK_DIR);
    std::string pattern = std::string(TEST_WORK_DIR) + "/open-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "tool";
    std::ofstream(file_) << "#!/bin/sh\n";
    ::chmod(file_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reports both a thrown Failure and an invalid descriptor as false.
  bool opens(const std::string& path) {
    try {
      return RavaveDozizedPeerIdentity::openSecureExecutable(path).valid();
    } catch (RavaveDozizedPeerIdentity::Failure) {
      return false;
    }
  }
  fs::path dir_, file_;
};

// The untouched file must open. Each case is then applied alone to a rebuilt folder and must be
// refused. The cases cover paths that are relative or contain a doubled slash, a dot or a dot-dot
// part, a trailing slash or 1101 characters, and symlinks to the file or its folder. They also
// cover a second hard link, no execute bit, group write on the file, write by others on the
// folder, empty contents, a folder, and another owner.
TEST_F(SecureOpen, RulesTable) {
  EXPECT_TRUE(opens(file_.string()));
  const std::string d = dir_.string();
  struct Case {
    const char* name;
    std::function<std::string()> prepare;
  };
  const std::vector<Case> cases = {
      {"relative", [&] { return file_.relative_path().string(); }},
      {"double slash", [&] { return d + "//tool"; }},
      {"dot", [&] { return d + "/./tool"; }},
      {"dot dot", [&] { return d + "/../" + dir_.filename().string() + "/tool"; }},
      {"trailing slash", [&] { return file_.string() + "/"; }},
      {"too long", [&] { return "/" + std::string(1100, 'a'); }},
      {"symlink",
       [&] {
         fs::create_symlink(file_, dir_ / "link");
         return d + "/link";
       }},
      {"folder symlink",
       [&] {
         fs::create_directory_symlink(dir_, dir_ / "dirlink");
         return d + "/dirlink/tool";
       }},
      {"two links",
       [&] {
         fs::create_hard_link(file_, dir_ / "hard");
         return file_.string();
       }},
      {"no execute bit",
       [&] {
         ::chmod(file_.c_str(), 0644);
         return file_.string();
       }},
      {"group writable",
       [&] {
         ::chmod(file_.c_str(), 0775);
         return file_.string();
       }},
      {"folder writable by others",
       [&] {
         ::chmod(dir_.c_str(), 0707);
         return file_.string();
       }},
      {"empty",
       [&] {
         fs::resize_file(file_, 0);
         return file_.string();
       }},
      {"a folder", [&] { return d; }},
      {"foreign owner",
       [&] {
         ::chown(file_.c_str(), 4242, 4242);
         return file_.string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp rebuilds a clean folder for each case, because prepare changes modes,
    // links and contents in place; the fixture's own TearDown removes the last one.
    TearDown();
    SetUp();
    const std::string path = c.prepare();
    // Changing the owner needs root. Without root this case is skipped, after its prepare step has
    // already run.
    if (std::string(c.name) == "foreign owner" && ::geteuid() != 0) continue;
    EXPECT_FALSE(opens(path));
  }
}

// sameFile must compare each field listed below. Changing any single one of device, inode, mode,
// link count, owner, group, size, or the seconds or nanoseconds of the modification and
// status-change times must make it return false.
TEST(PeerIdentity, SameFileNoticesEachField) {
  struct stat base {};
  ASSERT_EQ(::stat("/", &base), 0);
  EXPECT_TRUE(RavaveDozizedPeerIdentity::sameFile(base, base));
  const std::vector<std::function<void(struct stat&)>> changes = {
      [](struct stat& s) { s.st_dev++; },          [](struct stat& s) { s.st_ino++; },
      [](struct stat& s) { s.st_mode ^= 1; },      [](struct stat& s) { s.st_nlink++; },
      [](struct stat& s) { s.st_uid++; },          [](struct stat& s) { s.st_gid++; },
      [](struct stat& s) { s.st_size++; },         [](struct stat& s) { s.st_mtim.tv_sec++; },
      [](struct stat& s) { s.st_mtim.tv_nsec++; }, [](struct stat& s) { s.st_ctim.tv_sec++; },
      [](struct stat& s) { s.st_ctim.tv_nsec++; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    struct stat changed = base;
    changes[i](changed);
    EXPECT_FALSE(RavaveDozizedPeerIdentity::sameFile(base, changed));
  }
}

TEST(PeerIdentity, ProcessRecordsDifferInAnyField) {
  // Only the pid, parent pid, the three user ids and the start time are varied; the last two
  // constructor values stay fixed.
  const platform::ProcessRecord base{10, 2, 1000, 1000, 1000, 12345, 0, std::nullopt};
  const std::vector<std::function<void(platform::ProcessRecord&)>> changes = {
      [](auto& r) { r.pid++; },          [](auto& r) { r.parentPid++; }, [](auto& r) { r.realUid++; },
      [](auto& r) { r.effectiveUid++; }, [](auto& r) { r.savedUid++; },  [](auto& r) { r.startTime++; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    platform::ProcessRecord changed = base;
    changes[i](changed);
    EXPECT_FALSE(base == changed) << i;
  }
}

class IdentityLock : public ::testing::Test {
 protected:
  // The root comes from mkdtemp under /tmp, and a private 0700 folder named tmp inside it serves
  // as the lock's folder.
  void SetUp() override {
    std::string pattern = "/tmp/vorlune-lock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / "tmp";
    fs::create_directory(folder_);
    ::chmod(folder_.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Acquires and at once releases the lock, reporting a Failure as false.
  bool acquires() {
    try {
      platform::LockFile lock = RavaveDozizedIdentityLock::acquire(folder_.string());
      RavaveDozizedIdentityLock::release(lock);
      return true;
    } catch (RavaveDozizedIdentityLock::Failure) {
      return false;
    }
  }
  fs::path lock() const { return folder_ / kIdentityLockName; }
  fs::path root_, folder_;
};

TEST_F(IdentityLock, CreatesAndReusesThePrivateFile) {
  ASSERT_TRUE(acquires());
  // perms::all masks off the file-type bits, so only the permission bits are compared with 0600.
  EXPECT_EQ(fs::status(lock()).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(fs::exists(lock()));
  // An existing file is reused, not truncated.
  std::ofstream(lock()) << "kept";
  ::chmod(lock().c_str(), 0600);
  ASSERT_TRUE(acquires());
  EXPECT_EQ(fs::file_size(lock()), 4u);
  // A missing folder is made private.
  folder_ = root_ / "new/tmp";
  ASSERT_TRUE(acquires());
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms(0700));
}

// Each case starts from a fresh private folder, damages the lock file or the folder, and expects
// acquire to fail. The lock may be a symlink, have a second hard link, be group-readable or belong
// to another user. The folder may be group-accessible, a symlink to a real folder, or a plain
// file.
TEST_F(IdentityLock, BadFileOrFolderIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& lock)> prepare;
  };
  const std::vector<Case> cases = {
      {"symlink",
       [](const fs::path& f, const fs::path& l) {
         std::ofstream(f / "real");
         fs::create_symlink(f / "real", l);
       }},
      {"second hard link",
       [](const fs::path& f, const fs::path& l) {
         std::ofstream(l).close();
         ::chmod(l.c_str(), 0600);
         fs::create_hard_link(l, f / "other");
       }},
      {"group-readable",
       [](const fs::path&, const fs::path& l) {
         std::ofstream(l).close();
         ::chmod(l.c_str(), 0640);
       }},
      {"foreign owner",
       [](const fs::path&, const fs::path& l) {
         std::ofstream(l).close();
         ::chmod(l.c_str(), 0600);
         ::chown(l.c_str(), 4242, 4242);
       }},
      {"group-accessible folder", [](const fs::path& f, const fs::path&) { ::chmod(f.c_str(), 0750); }},
      {"folder is a link",
       [](const fs::path& f, const fs::path&) {
         // The real folder is moved aside and a directory symlink takes its name, so the path
         // still leads to a valid 0700 folder.
         fs::rename(f, f.string() + "-real");
         fs::create_directory_symlink(f.string() + "-real", f);
       }},
      {"not a folder",
       [](const fs::path& f, const fs::path&) {
         fs::remove(f);
         std::ofstream(f).close();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the root check comes before prepare, so without root the chown case does not run at
    // all.
    if (std::string(c.name) == "foreign owner" && ::geteuid() != 0) continue;
    TearDown();
    SetUp();
    c.prepare(folder_, lock());
    EXPECT_FALSE(acquires());
  }
}

// While the lock is held, a separately opened descriptor on the same file cannot take a
// non-blocking exclusive flock. After release, held() reports false and the same descriptor gets
// the lock at once.
TEST_F(IdentityLock, HeldUntilReleased) {
  platform::LockFile held = RavaveDozizedIdentityLock::acquire(folder_.string());
  const int other = ::open(lock().c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  RavaveDozizedIdentityLock::release(held);
  EXPECT_FALSE(held.held());
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

}  // namespace
}  // namespace vorlune::signer
