#pragma once
// A test-only writer of intramodel archives. It keeps a Manifest draft in step with the records added
// (offsets, payload offsets, sizes, per-record and whole-file SHA-256) and serialises it in object
// or array form. Tests change the Manifest, the payloads or the built bytes afterwards to make
// every kind of broken archive.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "restorer/archive_index.h"
#include "restorer/result.h"
#include "tests/restorer/codec_writer.h"  // zstd_compress

namespace vorlune::restorer::testing {

enum class IndexForm { kObject, kArray };

// The Manifest as the writer builds it: every Record whole, so that a test can change any of them.
struct ManifestDraft {
  std::uint64_t block_size = 0;
  std::string format;
  std::vector<Record> records;
  Source source;
  std::uint64_t version = 0;
  std::int64_t zstd_level = 0;
};

class ArchiveWriter {
 public:
  ArchiveWriter();

  // A record whose restored bytes are `content` and whose payload `payload` was made by `codec`.
  // Returns the record's index. Codec writers build on this one.
  std::size_t add_encoded(const std::string& codec, ByteView content, Bytes payload, Details details = {},
                          const std::string& dtype = "u8");
  std::size_t add_raw(ByteView content);
  std::size_t add_zstd(ByteView content, int level = 3);
  // zstd content split into `frames` concatenated frames (the last one takes the remainder).
  std::size_t add_zstd_frames(ByteView content, std::size_t frames, int level = 3);
  // A copy of restored bytes source_offset .. source_offset + size written so far.
  std::size_t add_reference(std::uint64_t source_offset, std::uint64_t size);

  // The Source's SHA-256 is brought up to date before the Manifest is handed out, so a test
  // that overwrites it keeps its own value.
  ManifestDraft& manifest() {
    refresh_source();
    return manifest_;
  }
  const ManifestDraft& manifest() const {
    refresh_source();
    return manifest_;
  }
  Record& record(std::size_t index) { return manifest_.records.at(index); }
  Bytes& payload(std::size_t index) { return payloads_.at(index); }
  // The restored file as the records describe it so far.
  const Bytes& content() const { return content_; }

  std::string index_text(IndexForm form = IndexForm::kObject) const;
  Bytes build(IndexForm form = IndexForm::kObject) const;
  // The archive with `index_text` as its index, byte for byte, and the writer's payloads.
  Bytes build_with_index(const std::string& index_text) const;

 private:
  void refresh_source() const;

  mutable ManifestDraft manifest_;
  mutable bool source_digest_stale_ = false;
  std::vector<Bytes> payloads_;
  Bytes content_;
  std::uint64_t payload_bytes_ = 0;
};

// JSON of each index type, in the chosen form (Details in array form holds all 24 elements).
std::string manifest_json(const ManifestDraft& manifest, IndexForm form);
std::string record_json(const Record& record, IndexForm form);
std::string details_json(const Details& details, IndexForm form);

std::string sha256_of(ByteView bytes);
Bytes bytes_of(const std::string& text);
// Deterministic bytes that compress a little (runs and noise), for test contents.
Bytes sample_bytes(std::size_t size, std::uint32_t seed);

void write_file(const std::string& path, ByteView bytes);
Bytes read_file(const std::string& path);

}  // namespace vorlune::restorer::testing
