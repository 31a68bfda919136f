/*
 * Keeps keychain items as one text file each in a private folder, and runs every Keychain
 * operation as load, change in memory, write back. Each operation enters a transaction (the lock
 * file's exclusive lock, taken only at the outermost level), reads every item file into a fresh
 * ItemTable, and lets ItemTable apply the query or change. For writes it compares the table before
 * and after, and replaces or removes only the files whose text differs. Item files are named by a
 * hash of the item's identity, so an identity change shows up as one new file plus one removed
 * file. Serialised texts hold secrets in hex and are wiped once written.
 */
#include "platform/keychain/file_keychain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <map>

#include "common/text.h"
#include "common/sha256.h"

namespace vorlune::platform {

using keychain_detail::ItemTable;
using keychain_detail::StoredKey;
using keychain_detail::StoredPassword;

namespace {

// First line of every item file; parseItem rejects any other first line, so changing it makes
// every existing file read as corruptItem.
constexpr const char* kMagic = "vorlune-keychain-item-v1";
constexpr const char* kLockName = ".lock";
// Caps checked while loading: a file larger than 64 KiB, or a 4097th item file in the folder,
// fails the whole load with ioFailure instead of being read.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxItems = 4096;

// ---- item text: one "name=value" line per field, values in lower-case hex ----

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hex keeps values free of newlines and '=', so arbitrary bytes, secrets included, cannot break
// the line format that ItemReader splits on.
void field(std::string& out, const char* name, std::span<const std::uint8_t> bytes) {
  out += name;
  out += '=';
  out += to_hex(bytes);
  out += '\n';
}

// Writes the value unencoded; only used for words and decimal numbers produced in this file, none
// of which contain a newline.
void wordField(std::string& out, const char* name, const std::string& word) {
  out += name;
  out += '=';
  out += word;
  out += '\n';
}

// Store words as written in item files, the only two parseItem accepts; they are separate from the
// words ItemTable puts into identities.
const char* storeWord(KeychainStore s) { return s == KeychainStore::dataProtection ? "data-protection" : "legacy"; }

// The field order here is the order parseItem reads back; adding, removing or reordering a field
// needs the same change there, or every written file reads as corruptItem.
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

// Same layout rule as the password form: key type and class as words, the size in decimal, the
// PKCS#8 material in hex.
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

  // Takes the text up to the next newline and moves past it; a final line without its newline is
  // never returned, which is why every field written by serialise ends with one.
  bool line(std::string_view* out) {
    const auto end = text_.find('\n', pos_);
    if (end == std::string_view::npos) return false;
    *out = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }
  // The line must be exactly the name, '=', then the value: for "store", the line "store=legacy"
  // gives "legacy", while "storex=legacy" or a bare "store" fail. An empty value is allowed.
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
    // Only even-length lower-case hex, as to_hex writes it, is accepted: "0aff" becomes the bytes
    // 0x0a 0xff, while "0AFF" or "0af" fail.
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
    // Canonical decimal only: no leading zero except "0" itself and at most 18 digits, so the
    // value stays below 10^18 and the sum below cannot overflow 64 bits.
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
    if (v == "data-protection")
      *out = KeychainStore::dataProtection;
    else if (v == "legacy")
      *out = KeychainStore::legacy;
    else
      return false;
    return true;
  }
  // True only when every byte was consumed, so any text after the last field fails the item.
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

// Appends one item to table only after every field has checked out, so on any failure the table is
// left as it was.
KeychainStatus parseItem(std::string_view text, ItemTable* table) {
  ItemReader r(text);
  std::string_view magic, kind;
  if (!r.line(&magic) || magic != kMagic || !r.word("kind", &kind)) return KeychainStatus::corruptItem;
  if (kind == "password") {
    StoredPassword p;
    if (!r.number("sequence", &p.sequence) || !r.store(&p.item.store) || !r.text("access-group", &p.item.accessGroup) ||
        !r.text("service", &p.item.service) || !r.text("account", &p.item.account) || !r.text("label", &p.item.label) ||
        !r.text("accessible", &p.item.accessible) || !r.hex("value", &p.item.value) || !r.atEnd()) {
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
    // Type and class words are read in sequence with the other fields but validated only here; any
    // word other than the two serialise writes makes the item corrupt.
    if (type == "ec")
      a.keyType = KeyType::ecPrimeRandom;
    else if (type == "rsa")
      a.keyType = KeyType::rsa;
    else
      return KeychainStatus::corruptItem;
    if (cls == "private")
      a.keyClass = KeyClass::privateKey;
    else if (cls == "public")
      a.keyClass = KeyClass::publicKey;
    else
      return KeychainStatus::corruptItem;
    // Bounds the size before it is narrowed to int.
    if (size > 16384) return KeychainStatus::corruptItem;
    a.keySizeInBits = static_cast<int>(size);
    table->keys.push_back(std::move(k));
    return KeychainStatus::success;
  }
  return KeychainStatus::corruptItem;
}

// Item files are named by fileNameOf: 64 lower-case hex characters of SHA-256 plus ".item", so 64
// + 5 = 69 characters. Anything else in the folder, the lock file included, is skipped by load.
bool isItemName(const char* name) {
  const std::size_t n = std::strlen(name);
  return n == 69 && std::strcmp(name + 64, ".item") == 0 && is_lower_hex(std::string_view(name, 64), 64);
}

// The name depends only on identity, so changing a value rewrites the same file, while a change of
// access group gives the item a different name.
std::string fileNameOf(const std::string& identity) { return sha256_hex(identity) + ".item"; }

KeychainStatus readItemFile(const Directory& root, const std::string& name, SecretBytes* out) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or similar object under an item name; fstat
  // then rejects anything that is not a regular file.
  auto opened = root.openFile(name, O_RDONLY | O_NONBLOCK);
  if (!opened) return KeychainStatus::ioFailure;
  const UniqueFd fd = std::move(opened).value();
  struct stat st {};
  // Only a regular file with a single link, passing the privateToUser ownership check, and at most
  // kMaxFileBytes long is read; the size is checked before the buffer is sized from st_size.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !satisfies(st, Ownership::privateToUser) ||
      st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return KeychainStatus::ioFailure;
  }
  out->resize(static_cast<std::size_t>(st.st_size));
  if (!readExact(fd.get(), std::span(out->data(), out->size()))) return KeychainStatus::ioFailure;
  return KeychainStatus::success;
}

}  // namespace

// status starts as ioFailure so that each early return reports it; it becomes success only once
// both the folder and the lock file are open.
std::unique_ptr<FileKeychain> FileKeychain::open(const std::string& root, KeychainStatus* status) {
  *status = KeychainStatus::ioFailure;
  auto folder = openPrivateFolder(root);
  if (!folder) return nullptr;
  auto lock = LockFile::open(folder.value(), kLockName);
  if (!lock) return nullptr;
  *status = KeychainStatus::success;
  return std::unique_ptr<FileKeychain>(new FileKeychain(std::move(folder).value(), std::move(lock).value()));
}

FileKeychain::~FileKeychain() = default;

// Only the outermost call takes the lock; nested calls only count. If locking fails, depth_ stays
// 0 and the error is returned, and KeychainTransaction then skips endTransaction.
KeychainStatus FileKeychain::beginTransaction() {
  if (depth_ == 0 && !lock_.lock()) return KeychainStatus::ioFailure;
  ++depth_;
  return KeychainStatus::success;
}

void FileKeychain::endTransaction() {
  // An unmatched end is ignored instead of letting depth_ go negative; the lock is released when
  // the count falls back to zero.
  if (depth_ == 0) return;
  if (--depth_ == 0) lock_.unlock();
}

// Reads every item file into table and stops at the first unreadable or malformed one; table then
// holds only the items parsed before it, and withTable discards it on any failure.
KeychainStatus FileKeychain::load(ItemTable* table) {
  auto names = root_.names();
  if (!names) return KeychainStatus::ioFailure;
  KeychainStatus status = KeychainStatus::success;
  std::size_t count = 0;
  for (const std::string& name : names.value()) {
    if (!isItemName(name.c_str())) continue;
    if (++count > kMaxItems) {
      status = KeychainStatus::ioFailure;
      break;
    }
    SecretBytes text;
    status = readItemFile(root_, name, &text);
    if (status == KeychainStatus::success) {
      status = parseItem(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), table);
    }
    if (status != KeychainStatus::success) break;
  }
  // Sorted even after a failure, so items appear in sequence order whatever order names()
  // returned; this gives findPassword its stable first match.
  table->sortBySequence();
  return status;
}

// Writes the difference between two tables. File name and full text are computed for every item of
// both; new or changed texts are replaced with mode 0600, and names missing from after are
// removed. Work continues past a failed write or removal, and ioFailure is reported at the end.
// Example: updatePassword changing only a value keeps the name but changes the text, so one file
// is replaced; moveKeys changes identity, so a new name is written and the old one removed.
KeychainStatus FileKeychain::store(const ItemTable& before, const ItemTable& after) {
  std::map<std::string, std::string> old, now;  // file name -> text
  for (const auto& p : before.passwords) old[fileNameOf(identityOf(p))] = serialise(p);
  for (const auto& k : before.keys) old[fileNameOf(identityOf(k))] = serialise(k);
  for (const auto& p : after.passwords) now[fileNameOf(identityOf(p))] = serialise(p);
  for (const auto& k : after.keys) now[fileNameOf(identityOf(k))] = serialise(k);
  bool ok = true;
  for (const auto& [name, text] : now) {
    auto it = old.find(name);
    // Items whose text is unchanged are not rewritten.
    if (it != old.end() && it->second == text) continue;
    if (!root_.replaceFile(name, text, 0600)) ok = false;
  }
  for (const auto& [name, text] : old) {
    if (now.count(name) == 0 && !root_.remove(name)) ok = false;
  }
  // The folder sync runs whether or not the earlier steps failed.
  if (!root_.sync()) ok = false;
  // Serialised texts carry secret values and key material in hex, so both maps are wiped before
  // they are freed.
  for (auto* m : {&old, &now}) {
    for (auto& [name, text] : *m) wipe(text.data(), text.size());
  }
  return ok ? KeychainStatus::success : KeychainStatus::ioFailure;
}

// Runs one operation under a transaction on a freshly loaded table, so each call sees changes made
// by other processes since the last one. Reads return the operation's result directly. Writes keep
// a copy of the loaded table and call store only when the operation succeeded, so a failed
// operation leaves the files untouched.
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

// Each public operation hands the matching ItemTable method to withTable; the flag only says
// whether the table must be written back.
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
  // The stored item is not returned to the caller here, hence nullptr.
  return withTable(true, [&](ItemTable& t) { return t.addKey(attributes, key, nullptr); });
}
KeychainStatus FileKeychain::moveKeys(const KeyQuery& query, const std::string& accessGroup) {
  return withTable(true, [&](ItemTable& t) { return t.moveKeys(query, accessGroup); });
}

}  // namespace vorlune::platform
