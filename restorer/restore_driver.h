#pragma once
// The restore driver: decodes every record of an archive into a temporary file beside the
// destination, verifies it whole and only then links it into place.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "restorer/archive_index.h"
#include "restorer/file_system.h"
#include "restorer/interrupt_cleanup.h"
#include "restorer/result.h"

namespace vorlune::restorer {

inline constexpr std::uint64_t kBatchByteLimit = 25'165'824;  // raw and payload bytes of one batch
inline constexpr std::uint64_t kMaxReferenceBytes = 16'777'216;
inline constexpr std::size_t kHashBufferBytes = 8'388'608;

// Where a restore spends its time, in seconds (filled only when asked for: the benchmark).
struct RestorePhaseTimes {
  double index = 0;   // open the archive, read and check the index
  double read = 0;    // payload reads
  double decode = 0;  // the worker batches (decode and per-record SHA-256)
  double write = 0;   // output writes and reference copies
  double sync = 0;    // the full sync
  double hash = 0;    // the whole-file SHA-256 re-read from disk
  double link = 0;    // hard link and unlink
};

struct RestoreRequest {
  std::string archive_path;
  std::uint64_t archive_length = 0;  // as examined by the command line; never asked again
  std::string temporary_path;
  std::uint64_t workers = 1;
  std::string destination;
  std::chrono::steady_clock::time_point started;
  bool* temporary_created = nullptr;              // set while the driver owns the temporary file
  RestorePhaseTimes* phase_times = nullptr;       // optional
  InterruptCleanup* interrupt_cleanup = nullptr;  // optional: armed while the temporary file is ours
};

struct RestoreReport {
  std::string archive;
  std::string destination;
  double native_restore_seconds = 0;
  std::uint64_t restored_bytes = 0;
  std::string sha256;
  bool verified = true;
  std::uint64_t workers = 0;
};

// The parent and the temporary name for `destination`: "<parent>/.<name>.<pid>.native-restoring".
// Errors: "restore destination has no parent", "restore destination name is invalid".
struct DestinationParts {
  std::string parent;  // empty for a bare file name: the current folder
  std::string name;
};
Result<DestinationParts> split_destination(const std::string& destination);
Result<std::string> temporary_restore_path(const std::string& destination, int process_id);

// An allocation that fails on the main thread ends the restore like one on a worker thread:
// "cannot allocate memory for the native restore", with the temporary file left for the caller
// to remove.
Result<RestoreReport> restore_archive(FileSystem& file_system, const RestoreRequest& request);

// SHA-256 of a whole file, opened afresh through the file system and read in 8 MiB steps.
Result<std::string> hash_restored_file(FileSystem& file_system, const std::string& path);

// The end of the batch that starts at record `first`: one past its last record.
Result<std::size_t> plan_worker_batch(const RecordList& records, std::size_t first, std::uint64_t workers);

}  // namespace vorlune::restorer
