/*
 * Audits an archive by taking, for each distinct codec name among its non-reference records, the
 * first record with that codec, reading its payload and checking that an unchanged decode gives
 * the stored size and SHA-256. It then decodes a fixed list of damaged variants (shortened or
 * lengthened payloads, altered record fields, altered Details) and counts each as equivalent when
 * it still matches and as rejected otherwise. One AuditCounters collects the cases of every
 * selected record. An exception that escapes a decoder ends the audit with an error, and a
 * bad_alloc outside a decoder becomes an error at the entry point.
 */
#include "restorer/adversarial_audit.h"

#include <limits>
#include <new>
#include <set>

#include "common/sha256.h"
#include "restorer/codecs/decode_record.h"
#include "restorer/errors.h"

namespace vorlune::restorer {
namespace {

// The out-of-range value written into the record size, the integer keys, the auxiliary block count
// and the codebooks.
constexpr std::uint64_t kExtreme = std::numeric_limits<std::uint64_t>::max();
// One entry whose symbol is kExtreme and whose count is 0.
const Codebook kExtremeCodebook{{kExtreme, 0}};
constexpr const char* kInvalidCodec = "invalid-adversarial-codec";

// Record mutations built from the Details (each a fresh copy with exactly one change).
std::vector<Record> detail_mutations(const Record& record) {
  // Only what the record has yields mutations: two for each present integer key, two for each
  // non-empty codebook, one for each present codec name and three for present auxiliary details.
  // For example, three integer keys plus a codebook give eight.
  std::vector<Record> mutations;
  // Copies the whole record, so each mutation differs from the original in its one change alone.
  auto mutate = [&](auto change) {
    Record copy = clone_record(record);
    change(copy.details);
    mutations.push_back(std::move(copy));
  };
  for (const DetailsIntegerKey& key : kDetailsIntegerKeys) {
    // An absent key yields nothing: zero and kExtreme are tried only where the record sets a
    // value.
    if (!(record.details.*key.member)) continue;
    mutate([&](Details& details) { details.*key.member = 0; });
    mutate([&](Details& details) { details.*key.member = kExtreme; });
  }
  for (Codebook Details::*codebook : {&Details::anchor_codebook, &Details::anchor_sign_codebook, &Details::codebook}) {
    if ((record.details.*codebook).empty()) continue;
    mutate([&](Details& details) { (details.*codebook).clear(); });
    mutate([&](Details& details) { details.*codebook = kExtremeCodebook; });
  }
  if (record.details.auxiliary_codec) mutate([](Details& details) { details.auxiliary_codec = kInvalidCodec; });
  if (record.details.residual_codec) mutate([](Details& details) { details.residual_codec = kInvalidCodec; });
  if (record.details.auxiliary_details) {
    mutate([](Details& details) { details.auxiliary_details.reset(); });
    mutate([](Details& details) { details.auxiliary_details = AuxiliaryDetails{}; });
    mutate([](Details& details) {
      // Present here because this mutation is added only when the original's auxiliary details
      // are, and the copy carries them.
      AuxiliaryDetails extreme = *details.auxiliary_details;
      extreme.blocks = kExtreme;
      extreme.position_codebook = kExtremeCodebook;
      extreme.residual_codebook = kExtremeCodebook;
      details.auxiliary_details = std::move(extreme);
    });
  }
  return mutations;
}

}  // namespace

Record clone_record(const Record& record) { return record; }  // every member has value semantics

Status evaluate_mutation(ByteView payload, const Record& record, AuditCounters& counters, RecordDecoder decode) {
  counters.cases += 1;
  Result<Bytes> output = Error(std::string());
  try {
    // A null decode falls back to decode_record.
    output = (decode != nullptr ? decode : decode_record)(payload, record);
  } catch (const std::exception&) {
    // A DecoderFault, or a library exception (allocation, a checked index) that escaped a decoder:
    // either way the decoder ended without its result or its error.
    return Error("adversarial decode panicked for codec " + record.codec);
  }
  // Equivalent needs a successful decode with both the recorded size and digest; an error and a
  // wrong output alike count as rejected, so each case that returns lands in exactly one of the
  // two counters.
  if (output.ok() && output.value().size() == record.size && vorlune::sha256_hex(output.value()) == record.sha256) {
    counters.equivalent += 1;
  } else {
    counters.rejected += 1;
  }
  return {};
}

Status audit_record(ByteView payload, const Record& record, AuditCounters& counters) {
  // The unchanged record must decode correctly first; an error here ends the audit before any case
  // is counted.
  VORLUNE_ASSIGN_OR_RETURN(Bytes baseline, decode_record(payload, record));
  if (baseline.size() != record.size || vorlune::sha256_hex(baseline) != record.sha256) {
    return Error("baseline decode fails before adversarial audit for " + record.codec);
  }
  // Frees the baseline output, up to the record's size, before the mutations allocate theirs.
  baseline = Bytes();

  const std::size_t n = payload.size();
  // Empty, half and all but the last byte: for n = 10 the cases have 0, 5 and 9 bytes; for an
  // empty payload all three are empty.
  VORLUNE_TRY(evaluate_mutation(ByteView(), record, counters));
  VORLUNE_TRY(evaluate_mutation(payload.first(n / 2), record, counters));
  VORLUNE_TRY(evaluate_mutation(payload.first(n == 0 ? 0 : n - 1), record, counters));
  {
    // The lengthened copy is scoped so it is freed before the next case.
    Bytes extended(payload.begin(), payload.end());
    extended.push_back(0x00);
    VORLUNE_TRY(evaluate_mutation(extended, record, counters));
  }
  {
    Record copy = clone_record(record);
    copy.size = kExtreme;
    VORLUNE_TRY(evaluate_mutation(payload, copy, counters));
  }
  {
    Record copy = clone_record(record);
    copy.dtype = "INVALID";
    VORLUNE_TRY(evaluate_mutation(payload, copy, counters));
  }
  {
    Record copy = clone_record(record);
    copy.codec = "unsupported-adversarial-codec";
    VORLUNE_TRY(evaluate_mutation(payload, copy, counters));
  }
  // Seven fixed cases above, then one per Details mutation, all built before the first is decoded.
  for (const Record& mutation : detail_mutations(record)) {
    VORLUNE_TRY(evaluate_mutation(payload, mutation, counters));
  }
  return {};
}

namespace {

Result<AuditReport> audit_archive(FileSystem& file_system, const std::string& archive_path) {
  VORLUNE_ASSIGN_OR_RETURN(const PathInfo info, file_system.examine_no_follow(archive_path));
  if (info.kind != PathKind::kRegularFile) {
    return error_from_message("archive must be one regular non-symlink file");
  }
  VORLUNE_ASSIGN_OR_RETURN(std::unique_ptr<ReadableFile> archive, file_system.open_for_reading(archive_path));
  VORLUNE_ASSIGN_OR_RETURN(const ArchiveIndex index, read_archive_index(*archive, info.size));

  AuditReport report;
  report.archive = archive_path;
  AuditCounters counters;
  std::set<std::string> selected;
  const RecordList& records = index.manifest.records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RecordList::Entry& entry = records.entry(i);
    // References are skipped since they carry no payload; insert fails for a codec name already
    // seen, so only the first record of each codec is audited.
    if (entry.reference || !selected.insert(std::string(records.name(entry.codec))).second) continue;
    const Record record = records[i];
    report.codecs.push_back(record.codec);
    report.selected_records += 1;
    // The payload sits at the payload base plus the record's offset; the sum is checked for
    // overflow.
    VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t position,
                             checked_extent_add(index.payload_base, record.payload_offset, "payload seek"));
    VORLUNE_TRY(archive->seek(position));
    Bytes payload(record.payload_size);
    VORLUNE_TRY(archive->read_exact(payload));
    VORLUNE_TRY(audit_record(payload, record, counters));
  }
  report.cases = counters.cases;
  report.equivalent_mutations = counters.equivalent;
  report.rejected_mutations = counters.rejected;
  // Always 0: a decode that throws returns an error instead of a report.
  report.panics = 0;
  // Holds when every counted case was classified, which evaluate_mutation keeps for each case it
  // counts.
  report.verified = counters.cases == counters.equivalent + counters.rejected;
  return report;
}

}  // namespace

Result<AuditReport> run_adversarial_audit(FileSystem& file_system, const std::string& archive_path) {
  // A bad_alloc inside a decoder is already caught by evaluate_mutation as a std::exception; only
  // one from elsewhere reaches here.
  try {
    return audit_archive(file_system, archive_path);
  } catch (const std::bad_alloc&) {
    // Outside a decoder (the index, a payload, a baseline decode): the audit cannot go on.
    return error_from_message("cannot allocate memory for the adversarial audit");
  }
}

}  // namespace vorlune::restorer
