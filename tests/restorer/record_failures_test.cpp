// Faults found while records are decoded or the file is verified: each has its message, and
// neither the destination nor the temporary file survives.
#include <functional>

#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

// One row of the failure table: a name shown when an expectation fails, a change applied to a
// freshly built archive, and the message expected after the fixed error prefix.
struct RecordCase {
  std::string name;
  std::function<void(ArchiveWriter&)> change;
  std::string message;
};

// Four records back to back: 2000 raw bytes, 6000 zstd bytes, a 400-byte reference and 3000 zstd
// bytes. Records 1 and 2 therefore start at 2000 and 8000, the offsets the expected messages
// quote.
ArchiveWriter base_archive() {
  ArchiveWriter writer;
  writer.add_raw(sample_bytes(2000, 1));   // offset 0
  writer.add_zstd(sample_bytes(6000, 2));  // offset 2000
  writer.add_reference(100, 400);          // offset 8000
  writer.add_zstd(sample_bytes(3000, 3));  // offset 8400
  return writer;
}

// Swaps one payload but leaves the record's declared size alone, so the decoder meets a payload
// that no longer matches it. For example, swapping the 2000-byte raw payload for 1999 bytes gives
// delta -1 and moves every later payload offset down by one.
void replace_payload(ArchiveWriter& writer, std::size_t index, Bytes payload) {
  // Later payload offsets shift with the new length.
  const std::int64_t delta =
      static_cast<std::int64_t>(payload.size()) - static_cast<std::int64_t>(writer.payload(index).size());
  writer.record(index).payload_size = payload.size();
  writer.payload(index) = std::move(payload);
  // Only records after index move; the signed delta lets a shorter payload pull later offsets
  // back.
  for (std::size_t j = index + 1; j < writer.manifest().records.size(); ++j) {
    writer.record(j).payload_offset =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(writer.record(j).payload_offset) + delta);
  }
}

TEST(RecordFailures, EachFaultHasItsMessageAndLeavesNothingBehind) {
  const std::vector<RecordCase> cases = {
      {"record digest mismatch", [](ArchiveWriter& w) { w.record(1).sha256 = std::string(64, '0'); },
       "record at offset 2000 fails SHA-256 verification"},
      {"reference digest mismatch", [](ArchiveWriter& w) { w.record(2).sha256 = std::string(64, '0'); },
       "reference record at offset 8000 fails SHA-256 verification"},
      {"whole-file digest mismatch", [](ArchiveWriter& w) { w.manifest().source.sha256 = std::string(64, '0'); },
       "native restore fails the complete source SHA-256"},
      {"zstd content one byte longer",
       [](ArchiveWriter& w) {
         // Same seed as record 3 but one byte more, while the record still declares 3000 bytes, so
         // the decoded frame does not fit the output the declared size allows.
         Bytes longer = sample_bytes(3001, 3);
         replace_payload(w, 3, zstd_compress(longer));
       },
       "zstd decode failed: Destination buffer is too small"},
      {"zstd content one byte shorter",
       [](ArchiveWriter& w) { replace_payload(w, 3, zstd_compress(ByteView(sample_bytes(2999, 3)))); },
       "zstd restored an unexpected size"},
      {"empty zstd payload", [](ArchiveWriter& w) { replace_payload(w, 3, Bytes()); },
       "zstd restored an unexpected size"},
      {"zstd payload that is not zstd", [](ArchiveWriter& w) { replace_payload(w, 3, Bytes(40, 0x55)); },
       "zstd decode failed: Unknown frame descriptor"},
      {"raw payload one byte short", [](ArchiveWriter& w) { replace_payload(w, 0, sample_bytes(1999, 1)); },
       "record restored the wrong size"},
      {"unknown codec", [](ArchiveWriter& w) { w.record(1).codec = "Zstd"; }, "unsupported native record codec Zstd"},
      {"codec with a suffix", [](ArchiveWriter& w) { w.record(1).codec = "zstd "; },
       "unsupported native record codec zstd "},
  };
  for (const RecordCase& c : cases) {
    // Each fault runs with one and with four workers, so the message must not depend on whether
    // records are decoded singly or in batches.
    for (int workers : {1, 4}) {
      // A fresh folder per run lets the listing below show exactly what this run left.
      TemporaryDirectory dir;
      ArchiveWriter writer = base_archive();
      c.change(writer);
      const std::string archive = dir / "a.archive";
      write_file(archive, writer.build());
      ProgramResult result =
          run_program(kRestorerBinary, {"restore", archive, dir / "out.gguf", "--workers", std::to_string(workers)});
      EXPECT_EQ(result.exit_status, 1) << c.name;
      // The whole of stderr is the fixed prefix, the case's message and one newline.
      EXPECT_EQ(result.err, "native intramodel codec error: " + c.message + "\n") << c.name;
      EXPECT_EQ(result.out, "") << c.name;
      EXPECT_EQ(dir.list(), std::vector<std::string>{"a.archive"}) << c.name;
    }
  }
}

TEST(RecordFailures, ManyRecordsAcrossBatchesRestoreInOrder) {
  // More records than workers, with references in between: batches end at each reference.
  ArchiveWriter writer;
  // References land at i = 8, 17, 26, 35, 44, 53 and 62, seven in all. The other even i are raw
  // and the odd i are zstd, each with a size and seed tied to i, so a record restored out of place
  // changes the content.
  for (std::uint32_t i = 0; i < 70; ++i) {
    if (i % 9 == 8) {
      writer.add_reference(i * 7, 300);
    } else if (i % 2 == 0) {
      writer.add_raw(sample_bytes(500 + i, i));
    } else {
      writer.add_zstd(sample_bytes(4000 + i, i));
    }
  }
  TemporaryDirectory dir;
  write_file(dir / "a.archive", writer.build());
  // At most eight records lie between references, so with 16 workers every batch ends at a
  // reference or at the end, while 3 workers cut those runs part-way.
  for (int workers : {1, 3, 16}) {
    const std::string destination = dir / ("out" + std::to_string(workers));
    ProgramResult result =
        run_program(kRestorerBinary, {"restore", dir / "a.archive", destination, "--workers", std::to_string(workers)});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(destination), writer.content());
  }
}

}  // namespace
}  // namespace vorlune::restorer::testing
