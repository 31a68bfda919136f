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
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "restorer/result.h"

namespace vorlune::restorer {

inline constexpr std::uint64_t kMaxRecordBytes = 16'777'216;      // record size and payload size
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
  Boxed(std::nullopt_t) {}  // NOLINT: reads like an optional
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

struct Manifest {
  std::uint64_t block_size = 0;
  std::string format;
  std::vector<Record> records;
  Source source;
  std::uint64_t version = 0;
  std::int64_t zstd_level = 0;
  bool operator==(const Manifest&) const = default;
};

struct ArchiveIndex {
  Manifest manifest;
  std::uint64_t payload_base = 0;  // 16 + L
};

class ReadableFile;  // restorer/file_system.h

// Reads and checks header and index of the archive open at its start; `archive_length` is the
// size the caller determined. Leaves the file positioned after the index.
Result<ArchiveIndex> read_archive_index(ReadableFile& archive, std::uint64_t archive_length);

// Parses the index bytes with the strict reader. Errors are the reader's message with its
// position ("... at line L column C"), without the "JSON error: " prefix.
Result<Manifest> parse_manifest(std::string_view index_text);

// Checks the parsed Manifest against the archive (every rule after the JSON reading).
Status check_manifest(const Manifest& manifest, std::uint64_t index_length, std::uint64_t archive_length);

}  // namespace vorlune::restorer
