/*
 * Stores archive index records compactly and rebuilds them on demand. add turns each Record into a
 * fixed-size Entry: repeated strings are interned into one shared name table, a lower-case
 * hexadecimal digest becomes raw bytes, and Details are packed into a shared word vector by
 * DetailsPacker. operator[] and source_offset read them back through DetailsUnpacker, which must
 * walk the members in the same order as the packer; both get that order from visit_members.
 */
#include <algorithm>
#include <array>
#include <type_traits>

#include "common/text.h"
#include "restorer/allocator_tuning.h"
#include "restorer/archive_index.h"

namespace vorlune::restorer {
namespace {

// Calls `visit` on every member of a Details, in key order.
template <typename D, typename Visit>
requires std::is_same_v<std::remove_const_t<D>, Details>
void visit_members(D& d, Visit&& visit) {
  // This order fixes the mask bits and word layout of every packed Details, and
  // kSourceOffsetMember depends on it: source_offset is the 23rd member visited, so bit 22.
  visit(d.alphabet), visit(d.anchor_alphabet), visit(d.anchor_bytes), visit(d.anchor_codebook);
  visit(d.anchor_sign_bytes), visit(d.anchor_sign_codebook), visit(d.anchors_per_block);
  visit(d.anchors_per_group), visit(d.auxiliary_bytes), visit(d.auxiliary_codec), visit(d.auxiliary_details);
  visit(d.auxiliary_raw_bytes), visit(d.auxiliary_width), visit(d.block_bytes), visit(d.blocks);
  visit(d.codebook), visit(d.element_size), visit(d.elements), visit(d.exponent_bytes), visit(d.residual_bits);
  visit(d.residual_codec), visit(d.residual_raw_bytes), visit(d.source_offset), visit(d.symbols);
}

// Calls `visit` on every member of an AuxiliaryDetails, in key order.
template <typename A, typename Visit>
requires std::is_same_v<std::remove_const_t<A>, AuxiliaryDetails>
void visit_members(A& a, Visit&& visit) {
  visit(a.base_bytes), visit(a.base_codec), visit(a.base_raw_bytes), visit(a.base_width), visit(a.blocks);
  visit(a.dtype), visit(a.position_alphabet), visit(a.position_bytes), visit(a.position_codebook);
  visit(a.positions), visit(a.residual_alphabet), visit(a.residual_codebook), visit(a.residual_symbols);
}

// The digest of 64 lower-case hexadecimal digits, decoded in one pass; false for any other text.
bool digest_from_text(std::string_view text, Sha256Digest& digest) {
  static constexpr auto kValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(0xff);
    for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    return values;
  }();
  // Exactly two digits per digest byte; text of any other length is kept as an interned name
  // instead.
  if (text.size() != 2 * digest.size()) return false;
  std::uint8_t invalid = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const std::uint8_t high = kValues[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kValues[static_cast<unsigned char>(text[2 * i + 1])];
    // Non-hex characters, upper-case letters included, map to 0xff, so one bad digit sets high
    // bits that survive the OR; validity is checked once after the loop rather than per character.
    invalid |= (high | low) & 0xf0;
    digest[i] = static_cast<std::uint8_t>(high << 4 | (low & 0x0f));
  }
  return invalid == 0;
}

constexpr std::size_t kSourceOffsetMember = 22;  // position of `source_offset` among the Details members

// Packed Details: one word with a bit per member that is present (in key order), then each
// present member: an integer or a name index as one word, a codebook as its length and two words
// per entry, AuxiliaryDetails packed the same way in place.
template <typename Intern>
class DetailsPacker {
 public:
  DetailsPacker(std::vector<std::uint64_t>& words, Intern intern) : words_(words), intern_(intern) {}

  template <typename Struct>
  void pack(const Struct& value) {
    // The mask word is reserved first and filled after the visit, because which members are
    // present is only known then; a nested AuxiliaryDetails writes its own mask word in place, in
    // the middle of the outer one's words.
    const std::size_t mask_word = words_.size();
    words_.push_back(0);
    std::uint64_t mask = 0;
    std::uint64_t bit = 1;
    visit_members(value, [&](const auto& member) {
      if (pack_member(member)) mask |= bit;
      bit <<= 1;
    });
    words_[mask_word] = mask;
  }

 private:
  bool pack_member(const std::optional<std::uint64_t>& member) {
    if (member) words_.push_back(*member);
    return member.has_value();
  }
  bool pack_member(const std::optional<std::string>& member) {
    if (member) words_.push_back(intern_(*member));
    return member.has_value();
  }
  bool pack_member(const Codebook& member) {
    // An empty codebook is treated as absent, so it comes back empty, as it went in.
    if (member.empty()) return false;
    words_.push_back(member.size());
    // Example: a codebook of 3 entries takes 7 words, its length and then a symbol and a count for
    // each entry.
    for (const CodebookEntry& entry : member) words_.insert(words_.end(), {entry.symbol, entry.count});
    return true;
  }
  bool pack_member(const Boxed<AuxiliaryDetails>& member) {
    if (member) pack(*member);
    return member.has_value();
  }

  std::vector<std::uint64_t>& words_;
  Intern intern_;
};

class DetailsUnpacker {
 public:
  DetailsUnpacker(const std::vector<std::uint64_t>& words, std::size_t first, const std::deque<std::string>& names)
      : words_(words), next_(first), names_(names) {}

  template <typename Struct>
  void unpack(Struct& value) {
    // Reads the words in exactly the order pack wrote them; next_ moves past each one it consumes.
    const std::uint64_t mask = words_[next_++];
    std::uint64_t bit = 1;
    visit_members(value, [&](auto& member) {
      if (mask & bit) unpack_member(member);
      bit <<= 1;
    });
  }

 private:
  void unpack_member(std::optional<std::uint64_t>& member) { member = words_[next_++]; }
  // Name members are stored as indexes into names_.
  void unpack_member(std::optional<std::string>& member) { member = names_[words_[next_++]]; }
  void unpack_member(Codebook& member) {
    member.resize(words_[next_++]);
    for (CodebookEntry& entry : member) {
      entry.symbol = words_[next_++];
      entry.count = words_[next_++];
    }
  }
  void unpack_member(Boxed<AuxiliaryDetails>& member) { unpack(member.emplace()); }

  const std::vector<std::uint64_t>& words_;
  std::size_t next_;
  const std::deque<std::string>& names_;
};

}  // namespace

void RecordList::add(const Record& record) {
  Entry entry;
  entry.offset = record.offset;
  entry.payload_offset = record.payload_offset;
  entry.payload_size = record.payload_size;
  entry.size = record.size;
  // A digest that fails to decode is kept as text, so an unusual sha256 value still comes back
  // exactly as given.
  if (!digest_from_text(record.sha256, entry.sha256)) entry.sha256_text = intern(record.sha256, sha256_hint_);
  entry.codec = intern(record.codec, codec_hint_);
  entry.dtype = intern(record.dtype, dtype_hint_);
  if (record.tensor) entry.tensor = intern(*record.tensor, tensor_hint_);
  entry.details = pack_details(record.details);
  entry.reference = is_reference_record(record);
  entries_.push_back(entry);
  ++listed_;
}

void RecordList::reserve(std::size_t records) {
  entries_.reserve(records);
  // Passes the whole reserved buffer, capacity times sizeof(Entry) bytes, so it has to follow the
  // reserve that sets that capacity.
  prefer_huge_pages(entries_.data(), entries_.capacity() * sizeof(Entry));
}

// Replacing the object drops every entry, name and packed word, and resets the hints and the count
// in one step.
void RecordList::clear() { *this = RecordList(); }

std::uint32_t RecordList::intern(std::string_view name, std::uint32_t& hint) {
  // Neighbouring records mostly share their codec, dtype and tensor: the last name of the same
  // member saves hashing it again.
  if (hint < names_.size() && names_[hint] == name) return hint;
  hint = intern(name);
  return hint;
}

std::uint32_t RecordList::intern(std::string_view name) {
  // The map entry is made from names_.back() after the copy is stored; a deque does not move its
  // elements when it grows at the back, so that stored name stays where it is.
  if (auto found = name_indexes_.find(name); found != name_indexes_.end()) return found->second;
  const auto index = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(name);
  name_indexes_.emplace(names_.back(), index);
  return index;
}

std::uint32_t RecordList::pack_details(const Details& details) {
  const auto first = static_cast<std::uint32_t>(detail_words_.size());
  const auto intern_name = [this](std::string_view name) { return intern(name); };
  DetailsPacker<decltype(intern_name)>(detail_words_, intern_name).pack(details);
  // Most records have no Details at all: their lone mask word of zero is not kept.
  if (detail_words_[first] == 0) {
    detail_words_.pop_back();
    return kNone;
  }
  return first;
}

Details RecordList::unpack_details(std::uint32_t first) const {
  Details details;
  // kNone means no Details were kept; the default Details then has every member absent.
  if (first != kNone) DetailsUnpacker(detail_words_, first, names_).unpack(details);
  return details;
}

std::optional<std::uint64_t> RecordList::source_offset(std::size_t index) const {
  const std::uint32_t first = entries_[index].details;
  if (first == kNone) return std::nullopt;
  // Only the members before it need walking, and a reference record seldom has any.
  if ((detail_words_[first] >> kSourceOffsetMember & 1) == 0) return std::nullopt;
  return unpack_details(first).source_offset;
}

Record RecordList::operator[](std::size_t index) const {
  const Entry& entry = entries_[index];
  Record record;
  record.codec = names_[entry.codec];
  record.details = unpack_details(entry.details);
  record.dtype = names_[entry.dtype];
  record.offset = entry.offset;
  record.payload_offset = entry.payload_offset;
  record.payload_size = entry.payload_size;
  // Only when no text was interned is the digest rebuilt from its stored bytes.
  record.sha256 = entry.sha256_text == kNone ? to_hex(entry.sha256) : names_[entry.sha256_text];
  record.size = entry.size;
  if (entry.tensor != kNone) record.tensor = names_[entry.tensor];
  return record;
}

}  // namespace vorlune::restorer
