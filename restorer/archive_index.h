#pragma once
// The archive index (the JSON Manifest at the head of an intramodel archive) as the restorer
// holds it in memory, and the reader that checks header and index before any payload is read.
//
// Layout of an archive (integers little-endian):
//   0   8  magic "VLINTRA1"
//   8   8  L, byte length of the index (at most 268,435,456)
//   16  L  the Manifest as UTF-8 JSON
//   16+L   payloads back to back in record order; nothing follows the last one
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "restorer/result.h"

namespace vorlune::restorer {

inline constexpr std::uint64_t kMaxRecordBytes = 16'777'216;  // record size and payload size
inline constexpr std::uint64_t kMaxIndexBytes = 268'435'456;
inline constexpr std::uint64_t kMaxRecords = 2'000'000;
inline constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{1} << 44;
inline constexpr std::uint64_t kArchiveHeaderBytes = 16;
inline constexpr std::string_view kArchiveMagic = "VLINTRA1";
inline constexpr std::string_view kArchiveFormat = "vorlune-intramodel-experiment";
inline constexpr std::string_view kReferenceCodec = "reference-v1";

// One entry of an entropy model: [symbol, count]. Content rules apply only when a codec builds
// its model; the index reader checks the shape alone.
struct CodebookEntry {
  std::uint64_t symbol = 0;
  std::uint64_t count = 0;
  bool operator==(const CodebookEntry&) const = default;
};
using Codebook = std::vector<CodebookEntry>;

// An owned value on the heap with value semantics: copying copies the value. Used where a large,
// rarely present member would otherwise bloat every Record (an index may hold two million).
// Offers the part of std::optional's interface that the restorer uses.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}                                           // NOLINT: reads like an optional
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    value_.reset();
    return *this;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  T& emplace() {
    value_ = std::make_unique<T>();
    return *value_;
  }
  void reset() { value_.reset(); }

  bool operator==(const Boxed& other) const {
    if (has_value() != other.has_value()) return false;
    return !has_value() || *value_ == *other.value_;
  }

 private:
  std::unique_ptr<T> value_;
};

// Parameters of a K-scale auxiliary. Absent and null read the same: std::nullopt.
struct AuxiliaryDetails {
  std::optional<std::uint64_t> base_bytes;
  std::optional<std::string> base_codec;
  std::optional<std::uint64_t> base_raw_bytes;
  std::optional<std::uint64_t> base_width;
  std::optional<std::uint64_t> blocks;
  std::optional<std::string> dtype;
  std::optional<std::uint64_t> position_alphabet;
  std::optional<std::uint64_t> position_bytes;
  Codebook position_codebook;
  std::optional<std::uint64_t> positions;
  std::optional<std::uint64_t> residual_alphabet;
  Codebook residual_codebook;
  std::optional<std::uint64_t> residual_symbols;
  bool operator==(const AuxiliaryDetails&) const = default;
};

// Codec parameters of a Record. Every key is optional; a codec reads what it needs
// (through required_detail / required_detail_string) and ignores the rest.
struct Details {
  std::optional<std::uint64_t> alphabet;
  std::optional<std::uint64_t> anchor_alphabet;
  std::optional<std::uint64_t> anchor_bytes;
  Codebook anchor_codebook;
  std::optional<std::uint64_t> anchor_sign_bytes;
  Codebook anchor_sign_codebook;
  std::optional<std::uint64_t> anchors_per_block;
  std::optional<std::uint64_t> anchors_per_group;
  std::optional<std::uint64_t> auxiliary_bytes;
  std::optional<std::string> auxiliary_codec;
  Boxed<AuxiliaryDetails> auxiliary_details;  // owned; copying a Details copies it
  std::optional<std::uint64_t> auxiliary_raw_bytes;
  std::optional<std::uint64_t> auxiliary_width;
  std::optional<std::uint64_t> block_bytes;
  std::optional<std::uint64_t> blocks;
  Codebook codebook;
  std::optional<std::uint64_t> element_size;
  std::optional<std::uint64_t> elements;
  std::optional<std::uint64_t> exponent_bytes;
  std::optional<std::uint64_t> residual_bits;
  std::optional<std::string> residual_codec;
  std::optional<std::uint64_t> residual_raw_bytes;
  std::optional<std::uint64_t> source_offset;
  std::optional<std::uint64_t> symbols;
  bool operator==(const Details&) const = default;
};

// The 18 integer keys of Details in key order, for code that walks them all (the audit).
struct DetailsIntegerKey {
  std::string_view name;
  std::optional<std::uint64_t> Details::*member;
};
inline constexpr std::array<DetailsIntegerKey, 18> kDetailsIntegerKeys{{
    {"alphabet", &Details::alphabet},
    {"anchor_alphabet", &Details::anchor_alphabet},
    {"anchor_bytes", &Details::anchor_bytes},
    {"anchor_sign_bytes", &Details::anchor_sign_bytes},
    {"anchors_per_block", &Details::anchors_per_block},
    {"anchors_per_group", &Details::anchors_per_group},
    {"auxiliary_bytes", &Details::auxiliary_bytes},
    {"auxiliary_raw_bytes", &Details::auxiliary_raw_bytes},
    {"auxiliary_width", &Details::auxiliary_width},
    {"block_bytes", &Details::block_bytes},
    {"blocks", &Details::blocks},
    {"element_size", &Details::element_size},
    {"elements", &Details::elements},
    {"exponent_bytes", &Details::exponent_bytes},
    {"residual_bits", &Details::residual_bits},
    {"residual_raw_bytes", &Details::residual_raw_bytes},
    {"source_offset", &Details::source_offset},
    {"symbols", &Details::symbols},
}};

// Identity of the whole restored file.
struct Source {
  std::uint64_t bytes = 0;
  std::string container;
  std::string name;
  std::string sha256;
  bool operator==(const Source&) const = default;
};

// One byte range of the restored file and how to rebuild it.
struct Record {
  std::string codec;
  Details details;
  std::string dtype;
  std::uint64_t offset = 0;
  std::uint64_t payload_offset = 0;  // relative to the payload base
  std::uint64_t payload_size = 0;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> tensor;  // carries no meaning for the restorer
  bool operator==(const Record&) const = default;
};

inline bool is_reference_record(const Record& record) { return record.codec == kReferenceCodec; }

// The records of an index, held compactly: an index may list two million of them, and a whole
// Record (three strings, 24 optional Details members) costs over 600 bytes. Each record keeps its
// numbers, its digest as 32 bytes, its codec, dtype and tensor as indexes into one table of the
// distinct names, and its Details, when it has any, packed into a shared array of words. A whole
// Record is built again on demand, one batch at a time.
class RecordList {
 public:
  static constexpr std::uint32_t kNone = 0xffff'ffff;

  struct Entry {
    std::uint64_t offset = 0;
    std::uint64_t payload_offset = 0;
    std::uint64_t payload_size = 0;
    std::uint64_t size = 0;
    Sha256Digest sha256{};              // when the text was 64 lower-case hexadecimal digits
    std::uint32_t sha256_text = kNone;  // otherwise the text itself, kept as a name
    std::uint32_t codec = 0;            // names
    std::uint32_t dtype = 0;
    std::uint32_t tensor = kNone;
    std::uint32_t details = kNone;  // first word of the packed Details; kNone when all are absent
    bool reference = false;
  };

  RecordList() = default;
  RecordList(RecordList&&) noexcept = default;
  RecordList& operator=(RecordList&&) noexcept = default;
  // Names are looked up through views of the stored strings: a copy would point into the original.
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;

  // Room for `records` entries at once, so that filling it never moves what it holds.
  void reserve(std::size_t records);
  void add(const Record& record);
  // A record the index lists but that is not held (beyond the limit): only counted.
  void count_without_holding() { ++listed_; }
  void clear();

  std::size_t size() const { return entries_.size(); }  // records held
  bool empty() const { return entries_.empty(); }
  std::uint64_t listed() const { return listed_; }  // records the index lists
  const Entry& entry(std::size_t index) const { return entries_[index]; }
  std::string_view name(std::uint32_t index) const { return names_[index]; }
  std::optional<std::uint64_t> source_offset(std::size_t index) const;
  // The whole Record, as the index gave it.
  Record operator[](std::size_t index) const;

  class const_iterator {
   public:
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    const_iterator(const RecordList* list, std::size_t index) : list_(list), index_(index) {}
    Record operator*() const { return (*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const RecordList* list_;
    std::size_t index_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }

 private:
  std::uint32_t intern(std::string_view name);
  std::uint32_t intern(std::string_view name, std::uint32_t& hint);
  std::uint32_t pack_details(const Details& details);
  Details unpack_details(std::uint32_t first) const;

  std::vector<Entry> entries_;
  std::uint64_t listed_ = 0;
  std::deque<std::string> names_;  // a deque: the views below stay valid as it grows
  std::unordered_map<std::string_view, std::uint32_t> name_indexes_;
  std::vector<std::uint64_t> detail_words_;
  // The name each member got last (see intern).
  std::uint32_t sha256_hint_ = kNone;
  std::uint32_t codec_hint_ = kNone;
  std::uint32_t dtype_hint_ = kNone;
  std::uint32_t tensor_hint_ = kNone;
};

struct Manifest {
  std::uint64_t block_size = 0;
  std::string format;
  RecordList records;
  Source source;
  std::uint64_t version = 0;
  std::int64_t zstd_level = 0;
};

struct ArchiveIndex {
  Manifest manifest;
  std::uint64_t payload_base = 0;  // 16 + L
};

class ReadableFile;  // restorer/file_system.h

// Reads and checks header and index of the archive open at its start; `archive_length` is the
// size the caller determined. Leaves the file positioned after the index.
Result<ArchiveIndex> read_archive_index(ReadableFile& archive, std::uint64_t archive_length);

// Called with spans of the index text, front to back, that the reader has read for good: a caller
// who owns the text may drop them (their pages) while the records are read.
using PassedText = std::function<void(std::string_view)>;

// Parses the index bytes with the strict reader. Errors are the reader's message with its
// position ("... at line L column C"), without the "JSON error: " prefix.
Result<Manifest> parse_manifest(std::string_view index_text, const PassedText& passed = {});

// Checks the parsed Manifest against the archive (every rule after the JSON reading).
Status check_manifest(const Manifest& manifest, std::uint64_t index_length, std::uint64_t archive_length);

}  // namespace vorlune::restorer
