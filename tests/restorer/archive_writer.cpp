/*
 * Builds restorer archives in memory for tests. ArchiveWriter adds records one at a time, keeping
 * each record's content, its encoded payload and its manifest entry. build writes the manifest as
 * a hand-made JSON index, then lays out the magic, the index length as 8 little-endian bytes, the
 * index and every payload in record order. StructJson writes each struct either as an object of
 * present keys or as an array holding every key in a fixed order. Helpers make deterministic
 * sample bytes and read and write files.
 */
#include "tests/restorer/archive_writer.h"

#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/sha256.h"

namespace vorlune::restorer::testing {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Writes pairs of symbol and count as [[symbol,count],...]; an empty codebook is "[]".
std::string codebook_json(const Codebook& codebook) {
  std::string out = "[";
  for (std::size_t i = 0; i < codebook.size(); ++i) {
    if (i > 0) out += ",";
    out += "[" + std::to_string(codebook[i].symbol) + "," + std::to_string(codebook[i].count) + "]";
  }
  return out + "]";
}

// Collects the members of one struct and writes them as an object (present keys only) or as an
// array (every key in order, null for absent).
class StructJson {
 public:
  explicit StructJson(IndexForm form) : form_(form) {}
  // The object form drops absent members and uses text_ to decide on a comma. The array form
  // writes null in their place and uses first_, so a leading null still counts. With an absent "a"
  // and a present "b" of 5, the object form is {"b":5} and the array form is [null,5].
  void add(const std::string& key, const std::string& json, bool present = true) {
    if (form_ == IndexForm::kObject) {
      if (!present) return;
      text_ += (text_.empty() ? "" : ",") + quoted(key) + ":" + json;
    } else {
      text_ += (first_ ? "" : ",") + (present ? json : std::string("null"));
    }
    first_ = false;
  }
  void add(const std::string& key, const std::optional<std::uint64_t>& value) {
    add(key, value ? std::to_string(*value) : "null", value.has_value());
  }
  void add(const std::string& key, const std::optional<std::string>& value) {
    add(key, value ? quoted(*value) : "null", value.has_value());
  }
  void add_codebook(const std::string& key, const Codebook& codebook) {
    // The object form leaves an empty codebook out; the array form must hold its place.
    add(key, codebook_json(codebook), form_ == IndexForm::kArray || !codebook.empty());
  }
  std::string finish() const { return form_ == IndexForm::kObject ? "{" + text_ + "}" : "[" + text_ + "]"; }

 private:
  IndexForm form_;
  std::string text_;
  bool first_ = true;
};

// Keys are added in alphabetical order; in the array form a value's position is its only name, so
// changing this order changes what each slot means.
std::string auxiliary_json(const AuxiliaryDetails& aux, IndexForm form) {
  StructJson json(form);
  json.add("base_bytes", aux.base_bytes);
  json.add("base_codec", aux.base_codec);
  json.add("base_raw_bytes", aux.base_raw_bytes);
  json.add("base_width", aux.base_width);
  json.add("blocks", aux.blocks);
  json.add("dtype", aux.dtype);
  json.add("position_alphabet", aux.position_alphabet);
  json.add("position_bytes", aux.position_bytes);
  json.add_codebook("position_codebook", aux.position_codebook);
  json.add("positions", aux.positions);
  json.add("residual_alphabet", aux.residual_alphabet);
  json.add_codebook("residual_codebook", aux.residual_codebook);
  json.add("residual_symbols", aux.residual_symbols);
  return json.finish();
}

}  // namespace

std::string details_json(const Details& d, IndexForm form) {
  StructJson json(form);
  json.add("alphabet", d.alphabet);
  json.add("anchor_alphabet", d.anchor_alphabet);
  json.add("anchor_bytes", d.anchor_bytes);
  json.add_codebook("anchor_codebook", d.anchor_codebook);
  json.add("anchor_sign_bytes", d.anchor_sign_bytes);
  json.add_codebook("anchor_sign_codebook", d.anchor_sign_codebook);
  json.add("anchors_per_block", d.anchors_per_block);
  json.add("anchors_per_group", d.anchors_per_group);
  json.add("auxiliary_bytes", d.auxiliary_bytes);
  json.add("auxiliary_codec", d.auxiliary_codec);
  // The nested details use the same form as their parent, and are null or left out when absent.
  json.add("auxiliary_details", d.auxiliary_details ? auxiliary_json(*d.auxiliary_details, form) : "null",
           d.auxiliary_details.has_value());
  json.add("auxiliary_raw_bytes", d.auxiliary_raw_bytes);
  json.add("auxiliary_width", d.auxiliary_width);
  json.add("block_bytes", d.block_bytes);
  json.add("blocks", d.blocks);
  json.add_codebook("codebook", d.codebook);
  json.add("element_size", d.element_size);
  json.add("elements", d.elements);
  json.add("exponent_bytes", d.exponent_bytes);
  json.add("residual_bits", d.residual_bits);
  json.add("residual_codec", d.residual_codec);
  json.add("residual_raw_bytes", d.residual_raw_bytes);
  json.add("source_offset", d.source_offset);
  json.add("symbols", d.symbols);
  return json.finish();
}

std::string record_json(const Record& r, IndexForm form) {
  StructJson json(form);
  json.add("codec", quoted(r.codec));
  json.add("details", details_json(r.details, form));
  json.add("dtype", quoted(r.dtype));
  json.add("offset", std::to_string(r.offset));
  json.add("payload_offset", std::to_string(r.payload_offset));
  json.add("payload_size", std::to_string(r.payload_size));
  json.add("sha256", quoted(r.sha256));
  json.add("size", std::to_string(r.size));
  // An absent tensor is left out of an object but kept as null in an array, so every record array
  // has the same length.
  json.add("tensor", r.tensor ? quoted(*r.tensor) : "null", form == IndexForm::kArray || r.tensor.has_value());
  return json.finish();
}

std::string manifest_json(const ManifestDraft& m, IndexForm form) {
  std::string records = "[";
  for (std::size_t i = 0; i < m.records.size(); ++i) {
    if (i > 0) records += ",";
    records += record_json(m.records[i], form);
  }
  records += "]";
  StructJson source(form);
  source.add("bytes", std::to_string(m.source.bytes));
  source.add("container", quoted(m.source.container));
  source.add("name", quoted(m.source.name));
  source.add("sha256", quoted(m.source.sha256));
  StructJson json(form);
  json.add("block_size", std::to_string(m.block_size));
  json.add("format", quoted(m.format));
  json.add("records", records);
  json.add("source", source.finish());
  json.add("version", std::to_string(m.version));
  json.add("zstd_level", std::to_string(m.zstd_level));
  return json.finish();
}

ArchiveWriter::ArchiveWriter() {
  // Defaults: 1 << 20 = 1048576-byte blocks, version 1, zstd level 3, and the digest of empty
  // content until records are added.
  manifest_.block_size = 1 << 20;
  manifest_.format = std::string(kArchiveFormat);
  manifest_.version = 1;
  manifest_.zstd_level = 3;
  manifest_.source.container = "gguf";
  manifest_.source.name = "model.gguf";
  manifest_.source.sha256 = sha256_of({});
}

// offset is the content written so far and payload_offset is the sum of earlier payload sizes. For
// example, a 100-byte raw record followed by another record gives the second record offset 100 and
// payload_offset 100. The source digest is only marked stale here and recomputed when the index is
// built. Returns the new record's index.
std::size_t ArchiveWriter::add_encoded(const std::string& codec, ByteView content, Bytes payload, Details details,
                                       const std::string& dtype) {
  Record record;
  record.codec = codec;
  record.details = std::move(details);
  record.dtype = dtype;
  record.offset = content_.size();
  record.payload_offset = payload_bytes_;
  payload_bytes_ += payload.size();
  record.payload_size = payload.size();
  record.sha256 = sha256_of(content);
  record.size = content.size();
  manifest_.records.push_back(std::move(record));
  payloads_.push_back(std::move(payload));
  content_.insert(content_.end(), content.begin(), content.end());
  manifest_.source.bytes = content_.size();
  source_digest_stale_ = true;
  return manifest_.records.size() - 1;
}

std::size_t ArchiveWriter::add_raw(ByteView content) {
  return add_encoded("raw", content, Bytes(content.begin(), content.end()));
}

std::size_t ArchiveWriter::add_zstd(ByteView content, int level) {
  return add_encoded("zstd", content, zstd_compress(content, level));
}

// Splits content into frames pieces of content.size() / frames bytes, with the last piece taking
// the remainder (10 bytes in 3 frames gives 3, 3 and 4). Each piece is compressed as its own frame
// and the frames are concatenated. Zero frames skips the loop and leaves an empty payload.
std::size_t ArchiveWriter::add_zstd_frames(ByteView content, std::size_t frames, int level) {
  Bytes payload;
  const std::size_t step = frames == 0 ? content.size() : content.size() / frames;
  std::size_t start = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t end = f + 1 == frames ? content.size() : start + step;
    Bytes frame = zstd_compress(content.subspan(start, end - start), level);
    payload.insert(payload.end(), frame.begin(), frame.end());
    start = end;
  }
  return add_encoded("zstd", content, std::move(payload));
}

// Copies a range of already-written content as this record's content, with an empty payload and
// source_offset naming where it came from. A range past the written content throws.
std::size_t ArchiveWriter::add_reference(std::uint64_t source_offset, std::uint64_t size) {
  if (source_offset + size > content_.size()) throw std::invalid_argument("reference outside written content");
  const Bytes copy(content_.begin() + static_cast<std::ptrdiff_t>(source_offset),
                   content_.begin() + static_cast<std::ptrdiff_t>(source_offset + size));
  Details details;
  details.source_offset = source_offset;
  return add_encoded(std::string(kReferenceCodec), copy, Bytes(), std::move(details));
}

// Runs from const methods, so the digest and the stale flag it sets must be mutable members; the
// digest is recomputed only after a record was added.
void ArchiveWriter::refresh_source() const {
  if (!source_digest_stale_) return;
  manifest_.source.sha256 = sha256_of(content_);
  source_digest_stale_ = false;
}

std::string ArchiveWriter::index_text(IndexForm form) const {
  refresh_source();
  return manifest_json(manifest_, form);
}

Bytes ArchiveWriter::build(IndexForm form) const { return build_with_index(index_text(form)); }

Bytes ArchiveWriter::build_with_index(const std::string& index) const {
  Bytes archive(kArchiveMagic.begin(), kArchiveMagic.end());
  std::uint64_t length = index.size();
  // Byte i holds bits 8i to 8i+7 of the length, low byte first: a 300-byte index gives 2C 01
  // followed by six zero bytes.
  for (int i = 0; i < 8; ++i) archive.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  archive.insert(archive.end(), index.begin(), index.end());
  for (const Bytes& payload : payloads_) archive.insert(archive.end(), payload.begin(), payload.end());
  return archive;
}

std::string sha256_of(ByteView bytes) { return vorlune::sha256_hex(bytes); }

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A linear congruential generator, so the same seed always gives the same bytes. When the top four
// bits of the state are below 3 (about 3 in 16 bytes), the byte comes from bits 16 to 23.
// Otherwise it is (i / 64) & 0x0f, so each run of 64 positions shares one small value from 0 to
// 15.
Bytes sample_bytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    // Mostly small values (compressible), now and then a noisy byte.
    out[i] = (state >> 28) < 3 ? static_cast<std::uint8_t>(state >> 16) : static_cast<std::uint8_t>((i / 64) & 0x0f);
  }
  return out;
}

// Truncates any existing file and throws if opening or writing failed.
void write_file(const std::string& path, ByteView bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
}

// Reads the whole file as binary, and throws if it cannot be opened.
Bytes read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace vorlune::restorer::testing
