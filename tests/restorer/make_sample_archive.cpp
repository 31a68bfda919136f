// make-sample-archive INPUT OUTPUT [--record-bytes N]
// Writes an intramodel archive that restores INPUT byte for byte: the input is cut into records
// of N bytes (default 1 MiB, at most 16 MiB); a record that repeats an earlier one becomes a
// reference record, the others zstd records (raw where zstd does not make them smaller).
#include <iostream>
#include <map>
#include <string>

#include "tests/restorer/archive_writer.h"

using namespace vorlune::restorer;
using namespace vorlune::restorer::testing;

int main(int argc, char** argv) {
  if ((argc != 3 && argc != 5) || (argc == 5 && std::string(argv[3]) != "--record-bytes")) {
    std::cerr << "usage: make-sample-archive INPUT OUTPUT [--record-bytes N]\n";
    return 2;
  }
  std::uint64_t record_bytes = 1 << 20;
  if (argc == 5) record_bytes = std::stoull(argv[4]);
  if (record_bytes < 1 || record_bytes > kMaxRecordBytes) {
    std::cerr << "record bytes must be between 1 and " << kMaxRecordBytes << "\n";
    return 2;
  }
  try {
    const Bytes input = read_file(argv[1]);
    if (input.empty()) throw std::runtime_error("the input is empty");
    ArchiveWriter writer;
    std::map<std::string, std::uint64_t> first_offset_of;  // record digest -> where it was written
    for (std::uint64_t offset = 0; offset < input.size(); offset += record_bytes) {
      const ByteView chunk =
          ByteView(input).subspan(offset, std::min<std::uint64_t>(record_bytes, input.size() - offset));
      const std::string digest = sha256_of(chunk);
      if (auto earlier = first_offset_of.find(digest); earlier != first_offset_of.end()) {
        writer.add_reference(earlier->second, chunk.size());
        continue;
      }
      first_offset_of.emplace(digest, offset);
      Bytes compressed = zstd_compress(chunk, 3);
      if (compressed.size() < chunk.size()) {
        writer.add_encoded("zstd", chunk, std::move(compressed));
      } else {
        writer.add_raw(chunk);
      }
    }
    const std::string input_path = argv[1];
    writer.manifest().source.name = input_path.substr(input_path.find_last_of('/') + 1);
    write_file(argv[2], writer.build());
  } catch (const std::exception& failure) {
    std::cerr << "make-sample-archive: " << failure.what() << "\n";
    return 1;
  }
  return 0;
}
