#include "restorer/restore_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <optional>

#include "common/sha256.h"
#include "restorer/codecs/decode_record.h"
#include "restorer/errors.h"
#include "common/utf8.h"
#include "restorer/worker_pool.h"

namespace vorlune::restorer {
namespace {

// Adds the time from its construction to its end to one phase, when phases are measured.
class PhaseTimer {
 public:
  explicit PhaseTimer(double* phase) : phase_(phase), start_(std::chrono::steady_clock::now()) {}
  ~PhaseTimer() {
    if (phase_ != nullptr) {
      *phase_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

 private:
  double* phase_;
  std::chrono::steady_clock::time_point start_;
};

// One worker batch: its records whole, their payloads read by the main thread, and the outputs.
struct WorkerBatch {
  std::vector<Record> records;
  std::vector<ByteView> payloads;  // in the run's payload buffer
  std::vector<Bytes> outputs;
};

class RestoreRun {
 public:
  RestoreRun(FileSystem& file_system, const RestoreRequest& request) : file_system_(file_system), request_(request) {}

  Result<RestoreReport> run() {
    std::optional<PhaseTimer> index_timer(std::in_place, phase(&RestorePhaseTimes::index));
    VORLUNE_ASSIGN_OR_RETURN(archive_, file_system_.open_for_reading(request_.archive_path));
    VORLUNE_ASSIGN_OR_RETURN(ArchiveIndex index, read_archive_index(*archive_, request_.archive_length));
    index_timer.reset();
    const Manifest& manifest = index.manifest;
    payload_base_ = index.payload_base;

    VORLUNE_TRY(create_temporary());
    VORLUNE_ASSIGN_OR_RETURN(pool_, WorkerPool::create(request_.workers));

    std::size_t i = 0;
    while (i < manifest.records.size()) {
      if (manifest.records.entry(i).reference) {
        VORLUNE_TRY(copy_reference(manifest.records[i]));
        ++i;
      } else {
        VORLUNE_ASSIGN_OR_RETURN(i, restore_batch(manifest.records, i));
      }
    }
    pool_.reset();
    // No batch follows: the buffers kept for one go back to the heap, where the whole-file check
    // finds room for its own.
    payload_buffer_ = Bytes();
    release_kept_buffers();

    {
      PhaseTimer timer(phase(&RestorePhaseTimes::sync));
      VORLUNE_TRY(output_->full_sync());
    }
    if (cursor_ != manifest.source.bytes) return error_from_message("native restore wrote the wrong total size");
    std::optional<PhaseTimer> hash_timer(std::in_place, phase(&RestorePhaseTimes::hash));
    VORLUNE_ASSIGN_OR_RETURN(std::string digest, hash_restored_file(file_system_, request_.temporary_path));
    hash_timer.reset();
    if (digest != manifest.source.sha256) {
      return error_from_message("native restore fails the complete source SHA-256");
    }
    (void)output_->close();  // the data is already synced and verified
    output_.reset();
    archive_.reset();
    VORLUNE_TRY(move_into_place());

    const auto elapsed = std::chrono::steady_clock::now() - request_.started;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    RestoreReport report;
    report.archive = request_.archive_path;
    report.destination = request_.destination;
    report.native_restore_seconds =
        static_cast<double>(seconds.count()) + static_cast<double>(nanoseconds.count()) / 1e9;
    report.restored_bytes = cursor_;
    report.sha256 = digest;
    report.verified = true;
    report.workers = request_.workers;
    return report;
  }

 private:
  // From the moment the file exists it is ours to remove, on failure and on an interrupt; the
  // signals wait until that is known.
  Status create_temporary() {
    InterruptCleanup* cleanup = request_.interrupt_cleanup;
    if (cleanup != nullptr) cleanup->hold();
    Result<std::unique_ptr<OutputFile>> created = file_system_.create_exclusive(request_.temporary_path);
    if (!created) {
      if (cleanup != nullptr) cleanup->disarm();
      return std::move(created).error();
    }
    output_ = std::move(created).value();
    *request_.temporary_created = true;
    if (cleanup != nullptr) cleanup->arm();
    return {};
  }

  // The verified file becomes the destination. From just before the link the run's end no
  // longer belongs to a signal (one held back is settled when the report is out): dying here
  // would leave a complete destination behind a run reported as interrupted.
  Status move_into_place() {
    PhaseTimer timer(phase(&RestorePhaseTimes::link));
    InterruptCleanup* cleanup = request_.interrupt_cleanup;
    if (cleanup != nullptr) cleanup->hold_until_run_ends();
    VORLUNE_TRY(file_system_.link(request_.temporary_path, request_.destination));
    if (cleanup != nullptr) cleanup->destination_made();
    VORLUNE_TRY(file_system_.remove(request_.temporary_path));
    *request_.temporary_created = false;
    if (cleanup != nullptr) cleanup->disarm();
    return {};
  }

  // Copies output written earlier; the index reader has made sure it lies before this record.
  Status copy_reference(const Record& record) {
    PhaseTimer timer(phase(&RestorePhaseTimes::write));
    if (!record.details.source_offset) return reference_source_offset_malformed();
    if (record.size > kMaxReferenceBytes) return exceeds_safety_limit("reference size");
    Bytes copy(record.size);
    VORLUNE_TRY(output_->seek(*record.details.source_offset));
    VORLUNE_TRY(output_->read_exact(copy));
    VORLUNE_TRY(output_->seek(cursor_));
    if (vorlune::sha256_hex(copy) != record.sha256) {
      return Error("reference record at offset " + std::to_string(record.offset) + " fails SHA-256 verification");
    }
    return write_output(copy, record.size);
  }

  Status write_output(ByteView bytes, std::uint64_t size) {
    VORLUNE_TRY(output_->write_all(bytes));
    VORLUNE_ASSIGN_OR_RETURN(cursor_, checked_extent_add(cursor_, size, "restore output"));
    return {};
  }

  // Reads, decodes and writes the batch starting at `first`; returns the index after it.
  Result<std::size_t> restore_batch(const RecordList& records, std::size_t first) {
    VORLUNE_ASSIGN_OR_RETURN(const std::size_t end, plan_worker_batch(records, first, request_.workers));
    WorkerBatch batch;
    batch.records.reserve(end - first);
    batch.payloads.reserve(end - first);
    {
      PhaseTimer timer(phase(&RestorePhaseTimes::read));
      reserve_payload_space(records, first, end);
      std::uint64_t used = 0;
      for (std::size_t j = first; j < end; ++j) {
        batch.records.push_back(records[j]);
        VORLUNE_TRY(read_payload(batch.records.back(), used));
        used += batch.records.back().payload_size;
      }
      std::uint64_t at = 0;
      for (const Record& record : batch.records) {
        batch.payloads.push_back(ByteView(payload_buffer_).subspan(at, record.payload_size));
        at += record.payload_size;
      }
    }
    {
      PhaseTimer timer(phase(&RestorePhaseTimes::decode));
      VORLUNE_TRY(decode_batch_records(batch));
    }
    PhaseTimer timer(phase(&RestorePhaseTimes::write));
    for (std::size_t k = 0; k < batch.records.size(); ++k) {
      VORLUNE_TRY(write_output(batch.outputs[k], batch.records[k].size));
    }
    // What has been written since the last batch (reference copies included) goes to the disk
    // while the next batch decodes.
    output_->start_writeback(written_back_, cursor_ - written_back_);
    written_back_ = cursor_;
    return end;
  }

  // Reads a payload into the run's payload buffer at `at`, after the batch's earlier payloads.
  Status read_payload(const Record& record, std::uint64_t at) {
    VORLUNE_ASSIGN_OR_RETURN(const std::uint64_t position,
                             checked_extent_add(payload_base_, record.payload_offset, "payload seek"));
    VORLUNE_TRY(archive_->seek(position));
    if (record.payload_size > kMaxRecordBytes) return exceeds_safety_limit("payload");
    const std::span<std::uint8_t> payload = payload_space(at, record.payload_size);
    return archive_->read_exact(payload);
  }

  // One buffer holds every payload of a batch and serves batch after batch, so that the heap
  // neither grows nor fragments around payloads. A batch's payloads take at most 24 MiB together
  // (a payload above the 16 MiB limit fails its read, and is counted here at the limit only).
  void reserve_payload_space(const RecordList& records, std::size_t first, std::size_t end) {
    std::uint64_t total = 0;
    for (std::size_t j = first; j < end; ++j) {
      total += std::min<std::uint64_t>(records.entry(j).payload_size, kMaxRecordBytes);
    }
    if (payload_buffer_.size() >= total) return;
    // Sized for any batch at once: batches that differ by a few bytes must not make it move.
    // Its pages are never zeroed, so only those that payloads fill are ever resident.
    payload_buffer_ = Bytes();
    payload_buffer_ = Bytes(std::max<std::uint64_t>(total, kBatchByteLimit));
  }

  std::span<std::uint8_t> payload_space(std::uint64_t at, std::uint64_t size) {
    decoder_invariant(at + size <= payload_buffer_.size(), "payload buffer smaller than its batch");
    return std::span<std::uint8_t>(payload_buffer_).subspan(at, size);
  }

  // Decodes the batch on the pool; the first failure stored wins and stops records not yet started.
  Status decode_batch_records(WorkerBatch& batch) {
    const std::size_t count = batch.records.size();
    batch.outputs.assign(count, Bytes());
    std::mutex error_mutex;
    std::optional<Error> first_error;
    std::atomic<bool> stop{false};
    auto fail = [&](Error error) {
      std::lock_guard lock(error_mutex);
      if (!first_error) first_error = std::move(error);
      stop.store(true, std::memory_order_relaxed);
    };
    pool_->run_batch(count, [&](std::size_t k) {
      if (stop.load(std::memory_order_relaxed)) return;
      const Record& record = batch.records[k];
      try {
        Result<Bytes> output = decode_record(batch.payloads[k], record);
        if (!output) return fail(std::move(output).error());
        if (vorlune::sha256_hex(output.value()) != record.sha256) {
          return fail(Error("record at offset " + std::to_string(record.offset) + " fails SHA-256 verification"));
        }
        batch.outputs[k] = std::move(output).value();
      } catch (const std::bad_alloc&) {
        fail(Error("cannot allocate memory for record at offset " + std::to_string(record.offset)));
      } catch (const std::exception& fault) {
        fail(Error("internal decoder fault for codec " + record.codec + ": " + fault.what()));
      }
    });
    if (first_error) return std::move(*first_error);
    return {};
  }

  double* phase(double RestorePhaseTimes::*member) const {
    return request_.phase_times == nullptr ? nullptr : &(request_.phase_times->*member);
  }

  FileSystem& file_system_;
  const RestoreRequest& request_;
  std::unique_ptr<ReadableFile> archive_;
  std::unique_ptr<OutputFile> output_;
  std::unique_ptr<WorkerPool> pool_;
  std::uint64_t payload_base_ = 0;
  std::uint64_t cursor_ = 0;
  std::uint64_t written_back_ = 0;  // output before this offset has had its writeback started
  Bytes payload_buffer_;
};

}  // namespace

Result<DestinationParts> split_destination(const std::string& destination) {
  std::string path = destination;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return error_from_message("restore destination has no parent");
  const std::size_t slash = path.rfind('/');
  DestinationParts parts;
  if (slash == std::string::npos) {
    parts.name = path;
  } else {
    parts.parent = slash == 0 ? "/" : path.substr(0, slash);
    parts.name = path.substr(slash + 1);
  }
  return parts;
}

Result<std::string> temporary_restore_path(const std::string& destination, int process_id) {
  Result<DestinationParts> split = split_destination(destination);
  if (!split) return std::move(split).error();
  const DestinationParts& parts = split.value();
  if (parts.name == "." || parts.name == ".." || !is_valid_utf8(parts.name)) {
    return error_from_message("restore destination name is invalid");
  }
  const std::string temporary_name = "." + parts.name + "." + std::to_string(process_id) + ".native-restoring";
  if (parts.parent.empty()) return temporary_name;
  if (parts.parent.back() == '/') return parts.parent + temporary_name;
  return parts.parent + "/" + temporary_name;
}

Result<std::size_t> plan_worker_batch(const RecordList& records, std::size_t first, std::uint64_t workers) {
  if (workers == 0) return error_from_message("native restore produced an empty worker batch");
  std::uint64_t raw = 0;
  std::uint64_t payload = 0;
  std::size_t j = first;
  while (j < records.size()) {
    const RecordList::Entry& record = records.entry(j);
    if (record.reference) break;
    VORLUNE_ASSIGN_OR_RETURN(raw, checked_extent_add(raw, record.size, "batch raw bytes"));
    VORLUNE_ASSIGN_OR_RETURN(payload, checked_extent_add(payload, record.payload_size, "batch payload bytes"));
    if (j > first && (raw > kBatchByteLimit || payload > kBatchByteLimit)) break;
    ++j;
    if (j - first == workers) break;
  }
  return j;
}

Result<std::string> hash_restored_file(FileSystem& file_system, const std::string& path) {
  VORLUNE_ASSIGN_OR_RETURN(std::unique_ptr<ReadableFile> file, file_system.open_for_reading(path));
  vorlune::Sha256 hasher;
  Bytes buffer(kHashBufferBytes);
  for (;;) {
    VORLUNE_ASSIGN_OR_RETURN(const std::size_t got, file->read_up_to(buffer));
    hasher.update(ByteView(buffer.data(), got));
    if (got < buffer.size()) return hasher.finish_hex();
  }
}

Result<RestoreReport> restore_archive(FileSystem& file_system, const RestoreRequest& request) {
  try {
    RestoreRun run(file_system, request);
    return run.run();
  } catch (const std::bad_alloc&) {
    // Index, payload, reference copy, hash buffer: whichever it was, the run cannot go on.
    return error_from_message("cannot allocate memory for the native restore");
  }
}

}  // namespace vorlune::restorer
