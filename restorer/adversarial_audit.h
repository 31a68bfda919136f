#pragma once
// The adversarial audit: proves that the first record of each codec decodes to its stored bytes,
// then feeds the decoder a fixed list of damaged variants and counts how each ends.
#include <cstdint>
#include <string>
#include <vector>

#include "restorer/archive_index.h"
#include "restorer/file_system.h"
#include "restorer/result.h"

namespace vorlune::restorer {

struct AuditCounters {
  std::uint64_t cases = 0;
  std::uint64_t equivalent = 0;
  std::uint64_t rejected = 0;
};

struct AuditReport {
  std::string archive;
  std::uint64_t cases = 0;
  std::vector<std::string> codecs;
  std::uint64_t equivalent_mutations = 0;
  std::uint64_t panics = 0;
  std::uint64_t rejected_mutations = 0;
  std::uint64_t selected_records = 0;
  bool verified = false;
};

Result<AuditReport> run_adversarial_audit(FileSystem& file_system, const std::string& archive_path);

// Decodes one mutation and counts it; an internal decoder fault ends the audit with
// "adversarial decode panicked for codec <codec>".
// `decode` is decode_record; tests pass a decoder that faults.
using RecordDecoder = Result<Bytes> (*)(ByteView payload, const Record& record);
Status evaluate_mutation(ByteView payload, const Record& record, AuditCounters& counters,
                         RecordDecoder decode = nullptr);

// An independent deep copy (Details and its auxiliary details included).
Record clone_record(const Record& record);

// Audits one selected record whose payload has been read (baseline, then every mutation).
Status audit_record(ByteView payload, const Record& record, AuditCounters& counters);

}  // namespace vorlune::restorer
