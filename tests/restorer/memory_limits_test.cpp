// The program under an address-space limit (ulimit -v): an index that lists millions of records
// is refused with its limit's message, and memory that runs out on the main thread ends the run
// with one line and nothing left behind. Not run under the sanitizers, whose shadow memory does
// not fit under such a limit.
#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

std::vector<std::string> address_space_limit(std::uint64_t bytes) { return {"-v " + std::to_string(bytes / 1024)}; }

// `records` records, each as short as the JSON reader accepts (the last one may be replaced);
// header, block size and level are valid, so the record count is the first check that can fail.
// The Source's digest is malformed: an index within the count fails on it.
Bytes tiny_records_archive(std::uint64_t records, const std::string& last_record = "") {
  const std::string record = "[\"\",[],\"\",0,0,0,\"\",0,null]";
  const std::string last = last_record.empty() ? record : last_record;
  const std::string head = "[65536,\"vorlune-intramodel-experiment\",[";
  const std::string tail = "],[1,\"gguf\",\"m\",\"x\"],1,3]";
  const std::uint64_t length = head.size() + (records - 1) * (record.size() + 1) + last.size() + tail.size();
  Bytes archive(kArchiveMagic.begin(), kArchiveMagic.end());
  for (int i = 0; i < 8; ++i) archive.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  archive.reserve(16 + length);
  archive.insert(archive.end(), head.begin(), head.end());
  for (std::uint64_t i = 0; i + 1 < records; ++i) {
    archive.insert(archive.end(), record.begin(), record.end());
    archive.push_back(',');
  }
  archive.insert(archive.end(), last.begin(), last.end());
  archive.insert(archive.end(), tail.begin(), tail.end());
  return archive;
}

class MemoryLimits : public RestorerTest {};

// The largest index allowed holds about 9.3 million such records. Past the 2,000,000th they are
// still read as JSON, so a JSON error anywhere wins over the count, but they are not held.
TEST_F(MemoryLimits, IndexesOfMillionsOfTinyRecordsAreReadWithinOneGibibyte) {
  const struct {
    const char* name;
    std::uint64_t records;
    std::string last_record;
    bool audit_too;
    std::string expected_error;  // '*' for any run of characters
  } cases[] = {
      {"9,300,000 records", 9'300'000, "", true, "manifest contains too many records"},
      {"2,000,001 records", 2'000'001, "", false, "manifest contains too many records"},
      {"2,000,000 records (control: the count holds)", 2'000'000, "", false, "manifest source identity is malformed"},
      {"a short last record of 9,300,000", 9'300'000, "[\"\",[],\"\",0,0,0,\"\",0]", false,
       "JSON error: invalid length 8, expected struct Record with 9 elements at line 1 column *"},
  };
  const std::vector<std::string> limit = address_space_limit(1024 * kMiB);
  for (const auto& row : cases) {
    const Bytes bytes = tiny_records_archive(row.records, row.last_record);
    ASSERT_LE(bytes.size() - 16, kMaxIndexBytes);
    const std::string archive = write_archive(bytes);
    for (const bool restore : {true, false}) {
      if (!restore && !row.audit_too) continue;
      SCOPED_TRACE(std::string(row.name) + (restore ? ", restore" : ", adversarial"));
      const ProgramResult result = restore
                                       ? run_limited(limit, kRestorerBinary, {"restore", archive, dir_ / "out/m.gguf"})
                                       : run_limited(limit, kRestorerBinary, {"adversarial", archive});
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_TRUE(glob_match(result.err, failure_line(row.expected_error))) << result.err;
      EXPECT_EQ(result.out, "");
    }
  }
  EXPECT_EQ(dir_.list("out"), std::vector<std::string>{});
}

// From the least memory in which the program starts at all, upwards until the restore succeeds:
// every run either restores the file or fails with one line and leaves nothing, and somewhere on
// the way a main-thread allocation (the 16 MiB payload read after the temporary file exists)
// is what fails.
TEST_F(MemoryLimits, RunningOutOfMemoryOnTheMainThreadLeavesNothing) {
  ArchiveWriter writer;
  writer.add_raw(sample_bytes(16 * kMiB, 1));
  writer.add_raw(sample_bytes(16 * kMiB, 2));
  const std::string archive = write_archive(writer.build());

  std::uint64_t limit = 8 * kMiB;
  while (run_limited(address_space_limit(limit), kRestorerBinary, {}).exit_status != 2) {
    limit += 4 * kMiB;
    ASSERT_LT(limit, 512 * kMiB) << "the program does not start under any limit tried";
  }
  bool main_thread_failure = false;
  bool audit_failure = false;
  for (;; limit += 4 * kMiB) {
    SCOPED_TRACE("limit " + std::to_string(limit / kMiB) + " MiB");
    ASSERT_LT(limit, 1024 * kMiB) << "the restore never succeeded";
    const ProgramResult audit = run_limited(address_space_limit(limit), kRestorerBinary, {"adversarial", archive});
    ASSERT_EQ(audit.signal, 0) << audit.err;
    audit_failure |= audit.err == failure_line("cannot allocate memory for the adversarial audit");

    const ProgramResult result =
        run_limited(address_space_limit(limit), kRestorerBinary, {"restore", archive, dir_ / "m.gguf"});
    ASSERT_EQ(result.signal, 0) << result.err;
    if (result.exit_status == 0) {
      EXPECT_EQ(read_file(dir_ / "m.gguf"), writer.content());
      break;
    }
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(glob_match(result.err, kErrorPrefix + "cannot *\n") && result.err.find('\n') + 1 == result.err.size())
        << result.err;
    EXPECT_EQ(dir_.list(), std::vector<std::string>{"model.archive"});
    main_thread_failure |= result.err == failure_line("cannot allocate memory for the native restore");
  }
  EXPECT_TRUE(main_thread_failure);
  EXPECT_TRUE(audit_failure);
}

}  // namespace
}  // namespace vorlune::restorer::testing
