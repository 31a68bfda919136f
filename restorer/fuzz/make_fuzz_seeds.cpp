// restorer-fuzz-seeds FOLDER: writes seed archives for the fuzzers, one per codec and a few
// whole ones, made by the test archive writer.
#include <iostream>
#include <string>

#include "tests/restorer/every_codec_archive.h"

using namespace vorlune::restorer;
using namespace vorlune::restorer::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: restorer-fuzz-seeds FOLDER\n";
    return 2;
  }
  const std::string folder = argv[1];
  const ArchiveWriter every = every_codec_archive();
  write_file(folder + "/every-codec-object", every.build(IndexForm::kObject));
  write_file(folder + "/every-codec-array", every.build(IndexForm::kArray));
  // One small archive per record, so that each seed reaches one codec quickly.
  const ManifestDraft& manifest = every.manifest();
  const Bytes whole = every.build();
  const std::uint64_t base = whole.size() - [&] {
    std::uint64_t total = 0;
    for (const Record& record : manifest.records) total += record.payload_size;
    return total;
  }();
  for (std::size_t i = 0; i < manifest.records.size(); ++i) {
    const Record& record = manifest.records[i];
    if (is_reference_record(record)) continue;
    ArchiveWriter single;
    const Bytes payload(whole.begin() + static_cast<std::ptrdiff_t>(base + record.payload_offset),
                        whole.begin() + static_cast<std::ptrdiff_t>(base + record.payload_offset + record.payload_size));
    const Bytes content(every.content().begin() + static_cast<std::ptrdiff_t>(record.offset),
                        every.content().begin() + static_cast<std::ptrdiff_t>(record.offset + record.size));
    single.add_encoded(record.codec, content, payload, record.details, record.dtype);
    write_file(folder + "/record-" + std::to_string(i) + "-" + record.codec, single.build());
  }
  return 0;
}
