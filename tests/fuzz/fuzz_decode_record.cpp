// An archive-shaped input whose records are decoded without the index's layout checks, so that
// mutated payloads and Details reach every codec. A decoder must return its bytes or a message;
// an internal fault (DecoderFault) or a wrong-sized success is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "restorer/archive_index.h"
#include "restorer/codecs/decode_record.h"
#include "restorer/errors.h"

namespace {

constexpr std::uint64_t kMaxFuzzedRecordBytes = 1 << 22;  // larger records only slow the search
constexpr std::size_t kMaxFuzzedRecords = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlune::restorer;
  if (size < kArchiveHeaderBytes) return 0;
  std::uint64_t index_length = 0;
  for (int i = 7; i >= 0; --i) index_length = (index_length << 8) | data[8 + i];
  if (index_length > size - kArchiveHeaderBytes) return 0;
  const std::string_view index(reinterpret_cast<const char*>(data) + kArchiveHeaderBytes, index_length);
  Result<Manifest> manifest = parse_manifest(index);
  if (!manifest.ok()) return 0;
  const ByteView payloads(data + kArchiveHeaderBytes + index_length, size - kArchiveHeaderBytes - index_length);
  std::size_t decoded = 0;
  for (const Record& record : manifest.value().records) {
    if (decoded++ == kMaxFuzzedRecords) break;
    if (record.size > kMaxFuzzedRecordBytes && record.size <= kMaxRecordBytes) continue;
    const std::uint64_t start = std::min<std::uint64_t>(record.payload_offset, payloads.size());
    const std::uint64_t length = std::min<std::uint64_t>(record.payload_size, payloads.size() - start);
    try {
      Result<Bytes> output = decode_record(payloads.subspan(start, length), record);
      if (output.ok() && output.value().size() != record.size) __builtin_trap();
    } catch (const DecoderFault&) {
      __builtin_trap();
    }
  }
  return 0;
}
