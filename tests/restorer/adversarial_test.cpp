// The adversarial audit, run through the built binary.
#include <unistd.h>

#include "restorer/adversarial_audit.h"
#include "restorer/errors.h"
#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

std::string audit_report(const std::string& archive, std::uint64_t cases, const std::vector<std::string>& codecs,
                         std::uint64_t equivalent, std::uint64_t rejected, std::uint64_t selected) {
  std::string codec_list = codecs.empty() ? "[]" : "[\n";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    codec_list += "    \"" + codecs[i] + "\"" + (i + 1 < codecs.size() ? ",\n" : "\n");
  }
  if (!codecs.empty()) codec_list += "  ]";
  return "{\n"
         "  \"archive\": \"" +
         archive +
         "\",\n"
         "  \"cases\": " +
         std::to_string(cases) +
         ",\n"
         "  \"codecs\": " +
         codec_list +
         ",\n"
         "  \"equivalent_mutations\": " +
         std::to_string(equivalent) +
         ",\n"
         "  \"panics\": 0,\n"
         "  \"rejected_mutations\": " +
         std::to_string(rejected) +
         ",\n"
         "  \"selected_records\": " +
         std::to_string(selected) +
         ",\n"
         "  \"verified\": true\n"
         "}\n";
}

class Adversarial : public RestorerTest {};

TEST_F(Adversarial, RawRecordWithEmptyDetailsGivesSevenCases) {
  ArchiveWriter writer;
  writer.add_raw(sample_bytes(100, 1));
  const std::string archive = write_archive(writer.build());
  ProgramResult result = audit(archive);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Raw ignores the dtype; every other mutation changes its output or is refused.
  EXPECT_EQ(result.out, audit_report(archive, 7, {"raw"}, 1, 6, 1));
  EXPECT_EQ(result.err, "");
}

TEST_F(Adversarial, ZstdWithElementSizeGivesNineCasesAndIgnoredKeysAreEquivalent) {
  ArchiveWriter writer;
  Details details;
  details.element_size = 4;
  writer.add_encoded("zstd", sample_bytes(4000, 2), zstd_compress(sample_bytes(4000, 2)), details);
  writer.add_zstd(sample_bytes(100, 3));  // a second zstd record is not audited
  writer.add_reference(0, 50);            // references are never selected
  const std::string archive = write_archive(writer.build());
  ProgramResult result = audit(archive);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Mutations 1-5 and 7 are refused; dtype "INVALID" and both element_size values are ignored by zstd.
  EXPECT_EQ(result.out, audit_report(archive, 9, {"zstd"}, 3, 6, 1));
}

TEST_F(Adversarial, OnlyReferencesAfterOneRecordAndSeveralCodecsInSelectionOrder) {
  ArchiveWriter writer;
  writer.add_zstd(sample_bytes(1000, 1));
  writer.add_reference(0, 10);
  writer.add_raw(sample_bytes(10, 2));
  writer.add_reference(5, 10);
  writer.add_zstd(sample_bytes(10, 3));
  const std::string archive = write_archive(writer.build());
  ProgramResult result = audit(archive);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, audit_report(archive, 14, {"zstd", "raw"}, 2, 12, 2));
}

TEST_F(Adversarial, BaselineMismatchStopsTheAuditWithoutReport) {
  ArchiveWriter writer;
  writer.add_raw(sample_bytes(10, 1));
  writer.add_zstd(sample_bytes(1000, 2));
  writer.record(1).sha256 = std::string(64, 'e');
  const std::string archive = write_archive(writer.build());
  ProgramResult result = audit(archive);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, failure_line("baseline decode fails before adversarial audit for zstd"));

  // A baseline that fails to decode reports the decoder's own message.
  ArchiveWriter broken;
  broken.add_encoded("zstd", sample_bytes(10, 1), Bytes(12, 0x55));
  EXPECT_EQ(audit(write_archive(broken.build(), "broken.archive")).err,
            failure_line("zstd decode failed: Unknown frame descriptor"));
}

TEST_F(Adversarial, ArchiveMustBeARegularFileThatIsNoSymbolicLink) {
  ArchiveWriter writer;
  writer.add_raw(sample_bytes(10, 1));
  const std::string archive = write_archive(writer.build());
  ASSERT_EQ(symlink(archive.c_str(), (dir_ / "link.archive").c_str()), 0);
  EXPECT_EQ(audit(dir_ / "link.archive").err, failure_line("archive must be one regular non-symlink file"));
  EXPECT_EQ(audit(dir_ / "missing").err, failure_line("I/O error: No such file or directory (os error 2)"));
  EXPECT_EQ(audit(dir_ / "missing").exit_status, 1);
}

TEST(AdversarialCases, EmptyPayloadCountsThreeCasesForTheFirstThreeMutations) {
  // A record with a zero-byte payload can only be a zstd record that fails, so use the counter
  // directly: mutations 1-3 all evaluate the empty payload.
  Record record;
  record.codec = "raw";
  record.size = 1;
  record.sha256 = std::string(64, '0');
  AuditCounters counters;
  ASSERT_TRUE(evaluate_mutation({}, record, counters).ok());
  ASSERT_TRUE(evaluate_mutation({}, record, counters).ok());
  ASSERT_TRUE(evaluate_mutation({}, record, counters).ok());
  EXPECT_EQ(counters.cases, 3u);
  EXPECT_EQ(counters.rejected, 3u);
}

TEST(AdversarialCases, DetailMutationsCoverEveryPresentKeyCodebookAndAuxiliary) {
  // A raw record is indifferent to Details: every Details mutation is equivalent, so the count
  // of equivalent cases is the number of Details mutations plus dtype.
  const Bytes content = sample_bytes(64, 5);
  Record record;
  record.codec = "raw";
  record.dtype = "u8";
  record.size = content.size();
  record.sha256 = sha256_of(content);
  record.details.alphabet = 16;
  record.details.symbols = 3;
  record.details.codebook = {{1, 1}};
  record.details.anchor_codebook = {{1, 1}};
  record.details.residual_codec = "zstd";
  record.details.auxiliary_details = AuxiliaryDetails{};
  AuditCounters counters;
  ASSERT_TRUE(audit_record(content, record, counters).ok());
  // 7 fixed + 2*2 keys + 2*2 codebooks + 1 codec + 3 auxiliary = 19.
  EXPECT_EQ(counters.cases, 19u);
  EXPECT_EQ(counters.equivalent, 13u);  // everything but mutations 1-5 and 7
  EXPECT_EQ(counters.rejected, 6u);
}

TEST(AdversarialCases, AnInternalDecoderFaultIsReportedAsAPanic) {
  Record record;
  record.codec = "zstd";
  record.size = 1;
  AuditCounters counters;
  const auto faulting = [](ByteView, const Record&) -> Result<Bytes> {
    decoder_invariant(false, "symbol index out of range");
    return Bytes();
  };
  Status status = evaluate_mutation({}, record, counters, faulting);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "adversarial decode panicked for codec zstd");
  EXPECT_EQ(counters.cases, 1u);
  EXPECT_EQ(counters.equivalent + counters.rejected, 0u);
}

}  // namespace
}  // namespace vorlune::restorer::testing
