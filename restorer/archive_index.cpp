/*
 * Reads an archive's 16-byte header and the index it announces, then checks the parsed manifest
 * against the archive. read_archive_index checks the magic and index length, reads the index text
 * into one buffer and parses it while handing back pages already parsed, then calls
 * check_manifest. That checks format, block size, zstd level, record count and source identity,
 * and through check_records that the records tile both the restored file and the payload area
 * without gaps. The totals tie the manifest to the archive: raw bytes must equal the source size,
 * and header plus index plus payloads the archive length exactly.
 */
#include <cstring>
#include <memory>
#include <string>

#include "common/text.h"
#include "restorer/allocator_tuning.h"
#include "restorer/archive_index.h"
#include "restorer/errors.h"
#include "restorer/file_system.h"

namespace vorlune::restorer {
namespace {

// Little-endian: the loop starts at the last byte, so bytes[0] ends up lowest; 01 followed by
// seven zero bytes reads as 1.
std::uint64_t read_le64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

Status check_records(const RecordList& records, std::uint64_t& raw_total, std::uint64_t& payload_total) {
  // Each record must start where the previous one ended, in both spaces: records of sizes 100 and
  // 50 need raw offsets 0 and 100.
  std::uint64_t raw_cursor = 0;
  std::uint64_t payload_cursor = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RecordList::Entry& record = records.entry(i);
    if (record.offset != raw_cursor || record.payload_offset != payload_cursor) {
      return error_from_message("manifest record layout is not contiguous");
    }
    if (record.size < 1 || record.size > kMaxRecordBytes) {
      return error_from_message("manifest record size is outside the safety limit");
    }
    // A digest that was not 64 lower-case hexadecimal digits was kept as text, and is rejected
    // here.
    if (record.payload_size > kMaxRecordBytes || record.sha256_text != RecordList::kNone) {
      return error_from_message("manifest record payload or digest is malformed");
    }
    if (records.name(record.codec).empty() || records.name(record.dtype).empty()) {
      return error_from_message("manifest record identity is malformed");
    }
    if (record.reference) {
      // A reference copies output that earlier records have already produced, and has no payload.
      const std::optional<std::uint64_t> source_offset = records.source_offset(i);
      if (!source_offset) return reference_source_offset_malformed();
      if (record.payload_size != 0) return error_from_message("reference points outside prior output");
      VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t extent,
                               checked_extent_add(*source_offset, record.size, "reference extent"));
      if (extent > raw_cursor) return error_from_message("reference points outside prior output");
    }
    // checked_extent_add returns an error rather than wrapping past 2^64.
    VORLUNE_ASSIGN_OR_RETURN(raw_cursor, checked_extent_add(raw_cursor, record.size, "raw cursor"));
    VORLUNE_ASSIGN_OR_RETURN(payload_cursor, checked_extent_add(payload_cursor, record.payload_size, "payload cursor"));
  }
  // The totals are written only when every record passed.
  raw_total = raw_cursor;
  payload_total = payload_cursor;
  return {};
}

}  // namespace

Status check_manifest(const Manifest& manifest, std::uint64_t index_length, std::uint64_t archive_length) {
  if (manifest.format != kArchiveFormat || manifest.version != 1) {
    return error_from_message("unsupported VLINTRA format or version");
  }
  if (manifest.block_size < 65'536 || manifest.block_size > 16'777'216) {
    return error_from_message("manifest block size is outside the safety limits");
  }
  if (manifest.zstd_level < 1 || manifest.zstd_level > 22) {
    return error_from_message("manifest zstd level is invalid");
  }
  // listed() also counts records not held, so the limit applies to what the index lists.
  if (manifest.records.listed() > kMaxRecords) return error_from_message("manifest contains too many records");
  const Source& source = manifest.source;
  if (source.bytes < 1 || source.bytes > kMaxSourceBytes || source.container.empty() || source.name.empty() ||
      !is_lower_hex(source.sha256, 64)) {
    return error_from_message("manifest source identity is malformed");
  }
  std::uint64_t raw_total = 0;
  std::uint64_t payload_total = 0;
  VORLUNE_TRY(check_records(manifest.records, raw_total, payload_total));
  if (raw_total != source.bytes) return error_from_message("manifest physical totals are inconsistent");
  VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t archive_extent,
                           checked_extent_add(kArchiveHeaderBytes + index_length, payload_total, "archive extent"));
  // Header 16, index 1000 and payloads 5000 require an archive of exactly 6016 bytes; trailing
  // bytes are rejected.
  if (archive_extent != archive_length) return error_from_message("manifest physical totals are inconsistent");
  return {};
}

Result<ArchiveIndex> read_archive_index(ReadableFile& archive, std::uint64_t archive_length) {
  std::uint8_t header[kArchiveHeaderBytes];
  VORLUNE_TRY(archive.read_exact(header));
  if (std::memcmp(header, kArchiveMagic.data(), kArchiveMagic.size()) != 0) {
    return error_from_message("invalid VLINTRA magic");
  }
  const std::uint64_t index_length = read_le64(header + 8);
  if (index_length > kMaxIndexBytes) return exceeds_safety_limit("VLINTRA index");
  // index_length is at most 256 MiB by now, so this sum cannot overflow.
  if (kArchiveHeaderBytes + index_length > archive_length) {
    return error_from_message("VLINTRA index exceeds the archive");
  }
  ArchiveIndex index;
  {
    // Held only while parsing: an index may be large. Not zeroed first: the read fills it whole,
    // and zeroing would touch every page of up to 256 MiB one extra time.
    const auto length = static_cast<std::size_t>(index_length);
    const std::unique_ptr<char[]> index_text = std::make_unique_for_overwrite<char[]>(length);
    prefer_huge_pages(index_text.get(), length);
    VORLUNE_TRY(archive.read_exact({reinterpret_cast<std::uint8_t*>(index_text.get()), length}));
    // The records take about as much memory as their text: the text already read goes back to
    // the system as they are filled in, so that the two are never held whole side by side.
    const PassedText release = [](std::string_view passed) { release_pages(passed.data(), passed.size()); };
    Result<Manifest> parsed = parse_manifest(std::string_view(index_text.get(), length), release);
    // The parser's message is wrapped again by json_error.
    if (!parsed) return json_error(parsed.error().message());
    index.manifest = std::move(parsed).value();
  }
  VORLUNE_TRY(check_manifest(index.manifest, index_length, archive_length));
  // Where the first payload starts; payload offsets are relative to it.
  index.payload_base = kArchiveHeaderBytes + index_length;
  return index;
}

}  // namespace vorlune::restorer
