#include "platform/keychain/file_keychain.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/text.h"
#include "common/sha256.h"

namespace vorlune::platform {

using keychain_detail::ItemTable;
using keychain_detail::StoredKey;
using keychain_detail::StoredPassword;

namespace {

constexpr const char* kMagic = "vorlune-keychain-item-v1";
constexpr const char* kLockName = ".lock";
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxItems = 4096;

bool privateToUs(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// ---- item text: one "name=value" line per field, values in lower-case hex ----

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void field(std::string& out, const char* name, std::span<const std::uint8_t> bytes) {
  out += name;
  out += '=';
  out += to_hex(bytes);
  out += '\n';
}

void wordField(std::string& out, const char* name, const std::string& word) {
  out += name;
  out += '=';
  out += word;
  out += '\n';
}

const char* storeWord(KeychainStore s) { return s == KeychainStore::dataProtection ? "data-protection" : "legacy"; }

std::string serialise(const StoredPassword& p) {
  std::string out;
  out.reserve(512 + 2 * p.item.value.size());
  out += kMagic;
  out += '\n';
  wordField(out, "kind", "password");
  wordField(out, "sequence", std::to_string(p.sequence));
  wordField(out, "store", storeWord(p.item.store));
  field(out, "access-group", bytesOf(p.item.accessGroup));
  field(out, "service", bytesOf(p.item.service));
  field(out, "account", bytesOf(p.item.account));
  field(out, "label", bytesOf(p.item.label));
  field(out, "accessible", bytesOf(p.item.accessible));
  field(out, "value", p.item.value.span());
  return out;
}

std::string serialise(const StoredKey& k) {
  const auto& a = k.attributes;
  std::string out;
  out.reserve(1024 + 2 * k.material.size());
  out += kMagic;
  out += '\n';
  wordField(out, "kind", "key");
  wordField(out, "sequence", std::to_string(k.sequence));
  wordField(out, "store", storeWord(a.store));
  field(out, "access-group", bytesOf(a.accessGroup));
  field(out, "application-tag", a.applicationTag);
  field(out, "application-label", a.applicationLabel);
  field(out, "label", bytesOf(a.label));
  wordField(out, "key-type", a.keyType == KeyType::ecPrimeRandom ? "ec" : "rsa");
  wordField(out, "key-class", a.keyClass == KeyClass::privateKey ? "private" : "public");
  wordField(out, "key-size", std::to_string(a.keySizeInBits));
  field(out, "token-id", bytesOf(a.tokenId));
  field(out, "accessible", bytesOf(a.accessible));
  field(out, "material", k.material.span());
  return out;
}

// Reads the fields of an item text in their fixed order.
class ItemReader {
 public:
  explicit ItemReader(std::string_view text) : text_(text) {}

  bool line(std::string_view* out) {
    const auto end = text_.find('\n', pos_);
    if (end == std::string_view::npos) return false;
    *out = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  bool word(const char* name, std::string_view* value) {
    std::string_view l;
    if (!line(&l)) return false;
    const std::string_view n(name);
    if (l.size() <= n.size() || l.substr(0, n.size()) != n || l[n.size()] != '=') return false;
    *value = l.substr(n.size() + 1);
    return true;
  }
  bool hex(const char* name, SecretBytes* out) {
    std::string_view v;
    if (!word(name, &v) || v.size() % 2 != 0) return false;
    out->resize(v.size() / 2);
    for (std::size_t i = 0; i < v.size(); i += 2) {
      const int hi = digit(v[i]), lo = digit(v[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out->data()[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
  }
  bool text(const char* name, std::string* out) {
    SecretBytes b;
    if (!hex(name, &b)) return false;
    out->assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
  bool bytes(const char* name, std::vector<std::uint8_t>* out) {
    SecretBytes b;
    if (!hex(name, &b)) return false;
    out->assign(b.data(), b.data() + b.size());
    return true;
  }
  bool number(const char* name, std::uint64_t* out) {
    std::string_view v;
    if (!word(name, &v) || v.empty() || v.size() > 18 || (v.size() > 1 && v[0] == '0')) return false;
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *out = n;
    return true;
  }
  bool store(KeychainStore* out) {
    std::string_view v;
    if (!word("store", &v)) return false;
    if (v == "data-protection") *out = KeychainStore::dataProtection;
    else if (v == "legacy") *out = KeychainStore::legacy;
    else return false;
    return true;
  }
  bool atEnd() const { return pos_ == text_.size(); }

 private:
  static int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  std::string_view text_;
  std::size_t pos_ = 0;
};

KeychainStatus parseItem(std::string_view text, ItemTable* table) {
  ItemReader r(text);
  std::string_view magic, kind;
  if (!r.line(&magic) || magic != kMagic || !r.word("kind", &kind)) return KeychainStatus::corruptItem;
  if (kind == "password") {
    StoredPassword p;
    if (!r.number("sequence", &p.sequence) || !r.store(&p.item.store) || !r.text("access-group", &p.item.accessGroup) ||
        !r.text("service", &p.item.service) || !r.text("account", &p.item.account) ||
        !r.text("label", &p.item.label) || !r.text("accessible", &p.item.accessible) ||
        !r.hex("value", &p.item.value) || !r.atEnd()) {
      return KeychainStatus::corruptItem;
    }
    table->passwords.push_back(std::move(p));
    return KeychainStatus::success;
  }
  if (kind == "key") {
    StoredKey k;
    auto& a = k.attributes;
    std::string_view type, cls;
    std::uint64_t size = 0;
    if (!r.number("sequence", &k.sequence) || !r.store(&a.store) || !r.text("access-group", &a.accessGroup) ||
        !r.bytes("application-tag", &a.applicationTag) || !r.bytes("application-label", &a.applicationLabel) ||
        !r.text("label", &a.label) || !r.word("key-type", &type) || !r.word("key-class", &cls) ||
        !r.number("key-size", &size) || !r.text("token-id", &a.tokenId) || !r.text("accessible", &a.accessible) ||
        !r.hex("material", &k.material) || !r.atEnd()) {
      return KeychainStatus::corruptItem;
    }
    if (type == "ec") a.keyType = KeyType::ecPrimeRandom;
    else if (type == "rsa") a.keyType = KeyType::rsa;
    else return KeychainStatus::corruptItem;
    if (cls == "private") a.keyClass = KeyClass::privateKey;
    else if (cls == "public") a.keyClass = KeyClass::publicKey;
    else return KeychainStatus::corruptItem;
    if (size > 16384) return KeychainStatus::corruptItem;
    a.keySizeInBits = static_cast<int>(size);
    table->keys.push_back(std::move(k));
    return KeychainStatus::success;
  }
  return KeychainStatus::corruptItem;
}

bool isItemName(const char* name) {
  const std::size_t n = std::strlen(name);
  return n == 69 && std::strcmp(name + 64, ".item") == 0 && is_lower_hex(std::string_view(name, 64), 64);
}

std::string fileNameOf(const std::string& identity) { return sha256_hex(identity) + ".item"; }

KeychainStatus readItemFile(int dirFd, const char* name, SecretBytes* out) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return KeychainStatus::ioFailure;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !privateToUs(st) || st.st_nlink != 1 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    closeFd(fd);
    return KeychainStatus::ioFailure;
  }
  out->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closeFd(fd);
      return KeychainStatus::ioFailure;
    }
    got += static_cast<std::size_t>(n);
  }
  closeFd(fd);
  return KeychainStatus::success;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `text` to a new file and renames it over `name`, so a reader sees the old or the new
// item, never part of one.
bool replaceFile(int dirFd, const std::string& name, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  const int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  closeFd(fd);
  if (!ok || ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
    ::unlinkat(dirFd, temp.c_str(), 0);
    return false;
  }
  return true;
}

// Creates every missing folder of `path` with mode 0700.
bool makeFolders(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> homeFromPasswordDatabase() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::optional<std::string> defaultKeychainRoot() {
  auto home = homeFromPasswordDatabase();
  if (!home) return std::nullopt;
  if (home->size() > 1 && home->back() == '/') home->pop_back();
  return *home + "/.local/share/vorlune/keychain";
}

std::unique_ptr<FileKeychain> FileKeychain::open(const std::string& root, KeychainStatus* status) {
  *status = KeychainStatus::ioFailure;
  if (root.empty() || root[0] != '/' || root.find('\0') != std::string::npos || !makeFolders(root)) return nullptr;
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd < 0) return nullptr;
  struct stat st {};
  if (::fstat(rootFd, &st) != 0 || !S_ISDIR(st.st_mode) || !privateToUs(st)) {
    closeFd(rootFd);
    return nullptr;
  }
  const int lockFd = ::openat(rootFd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    closeFd(rootFd);
    return nullptr;
  }
  if (::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode) || !privateToUs(st) || st.st_nlink != 1) {
    closeFd(lockFd);
    closeFd(rootFd);
    return nullptr;
  }
  *status = KeychainStatus::success;
  return std::unique_ptr<FileKeychain>(new FileKeychain(rootFd, lockFd));
}

FileKeychain::~FileKeychain() {
  if (depth_ > 0) ::flock(lockFd_, LOCK_UN);
  closeFd(lockFd_);
  closeFd(rootFd_);
}

KeychainStatus FileKeychain::beginTransaction() {
  if (depth_ == 0) {
    int rc;
    do {
      rc = ::flock(lockFd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return KeychainStatus::ioFailure;
  }
  ++depth_;
  return KeychainStatus::success;
}

void FileKeychain::endTransaction() {
  if (depth_ == 0) return;
  if (--depth_ == 0) ::flock(lockFd_, LOCK_UN);
}

KeychainStatus FileKeychain::load(ItemTable* table) {
  const int dirFd = ::openat(rootFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return KeychainStatus::ioFailure;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    closeFd(dirFd);
    return KeychainStatus::ioFailure;
  }
  KeychainStatus status = KeychainStatus::success;
  std::size_t count = 0;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    if (!isItemName(entry->d_name)) continue;
    if (++count > kMaxItems) {
      status = KeychainStatus::ioFailure;
      break;
    }
    SecretBytes text;
    status = readItemFile(rootFd_, entry->d_name, &text);
    if (status == KeychainStatus::success) {
      status = parseItem(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), table);
    }
    if (status != KeychainStatus::success) break;
    errno = 0;
  }
  if (status == KeychainStatus::success && errno != 0) status = KeychainStatus::ioFailure;
  ::closedir(dir);
  table->sortBySequence();
  return status;
}

KeychainStatus FileKeychain::store(const ItemTable& before, const ItemTable& after) {
  std::map<std::string, std::string> old, now;  // file name -> text
  for (const auto& p : before.passwords) old[fileNameOf(identityOf(p))] = serialise(p);
  for (const auto& k : before.keys) old[fileNameOf(identityOf(k))] = serialise(k);
  for (const auto& p : after.passwords) now[fileNameOf(identityOf(p))] = serialise(p);
  for (const auto& k : after.keys) now[fileNameOf(identityOf(k))] = serialise(k);
  bool ok = true;
  for (const auto& [name, text] : now) {
    auto it = old.find(name);
    if (it != old.end() && it->second == text) continue;
    if (!replaceFile(rootFd_, name, text)) ok = false;
  }
  for (const auto& [name, text] : old) {
    if (now.count(name) == 0 && ::unlinkat(rootFd_, name.c_str(), 0) != 0) ok = false;
  }
  if (::fsync(rootFd_) != 0) ok = false;
  for (auto* m : {&old, &now}) {
    for (auto& [name, text] : *m) wipe(text.data(), text.size());
  }
  return ok ? KeychainStatus::success : KeychainStatus::ioFailure;
}

template <typename Operation>
KeychainStatus FileKeychain::withTable(bool writes, Operation operation) {
  KeychainTransaction transaction(*this);
  if (!transaction.ok()) return transaction.status();
  ItemTable table;
  KeychainStatus status = load(&table);
  if (status != KeychainStatus::success) return status;
  if (!writes) return operation(table);
  ItemTable before = table;
  status = operation(table);
  if (status != KeychainStatus::success) return status;
  return store(before, table);
}

KeychainStatus FileKeychain::findPassword(const PasswordQuery& query, SecretBytes* value) {
  return withTable(false, [&](ItemTable& t) { return t.findPassword(query, value); });
}
KeychainStatus FileKeychain::addPassword(const PasswordItem& item) {
  return withTable(true, [&](ItemTable& t) { return t.addPassword(item); });
}
KeychainStatus FileKeychain::updatePassword(const PasswordQuery& query, const PasswordUpdate& changes) {
  return withTable(true, [&](ItemTable& t) { return t.updatePassword(query, changes); });
}
KeychainStatus FileKeychain::findKeys(const KeyQuery& query, std::vector<KeyItem>* keys) {
  return withTable(false, [&](ItemTable& t) { return t.findKeys(query, keys); });
}
KeychainStatus FileKeychain::createKey(const KeyCreation& creation, KeyItem* created) {
  return withTable(true, [&](ItemTable& t) { return t.createKey(creation, created); });
}
KeychainStatus FileKeychain::addKey(const KeyAttributes& attributes, const PrivateKey& key) {
  return withTable(true, [&](ItemTable& t) { return t.addKey(attributes, key, nullptr); });
}
KeychainStatus FileKeychain::moveKeys(const KeyQuery& query, const std::string& accessGroup) {
  return withTable(true, [&](ItemTable& t) { return t.moveKeys(query, accessGroup); });
}

}  // namespace vorlune::platform
