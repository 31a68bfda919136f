#include "restorer/command_line.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <limits>
#include <ostream>

#include "restorer/adversarial_audit.h"
#include "restorer/errors.h"
#include "restorer/pretty_json.h"
#include "restorer/restore_driver.h"

namespace vorlune::restorer {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::uint64_t kMaxWorkers = 16;

int print_usage(std::ostream& err) {
  err << "usage:\n"
      << "  vorlune-intramodel restore ARCHIVE DESTINATION [--workers N]\n"
      << "  vorlune-intramodel adversarial ARCHIVE\n";
  err.flush();
  return kExitUsage;
}

int print_failure(std::ostream& err, const Error& error) {
  err << "native intramodel codec error: " << error.message() << "\n";
  err.flush();
  return kExitFailure;
}

// An optional plus sign and one or more ASCII digits, fitting in 64 bits; then 1..16.
Result<std::uint64_t> parse_worker_count(const std::string& text) {
  std::size_t i = text.size() > 0 && text[0] == '+' ? 1 : 0;
  if (i == text.size()) return error_from_message("worker count must be an integer");
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return error_from_message("worker count must be an integer");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return error_from_message("worker count must be an integer");
    }
    value = value * 10 + digit;
  }
  if (value < 1 || value > kMaxWorkers) {
    return error_from_message("native restore workers must be between 1 and 16");
  }
  return value;
}

// The path checks before a restore, in their order; fills `request` for the driver.
Status prepare_restore(FileSystem& file_system, RestoreRequest& request) {
  VORLUNE_ASSIGN_OR_RETURN(const PathInfo archive, file_system.examine_no_follow(request.archive_path));
  if (archive.kind != PathKind::kRegularFile) {
    return error_from_message("archive must be one regular non-symlink file");
  }
  request.archive_length = archive.size;
  if (file_system.exists_following_links(request.destination)) {
    return error_from_message("restore destination already exists");
  }
  VORLUNE_ASSIGN_OR_RETURN(const DestinationParts parts, split_destination(request.destination));
  VORLUNE_TRY(file_system.create_directories(parts.parent));
  // A bare file name restores into the current folder.
  VORLUNE_ASSIGN_OR_RETURN(const PathInfo parent,
                           file_system.examine_no_follow(parts.parent.empty() ? "." : parts.parent));
  if (parent.kind == PathKind::kSymbolicLink) {
    return error_from_message("restore destination parent cannot be a symlink");
  }
  VORLUNE_ASSIGN_OR_RETURN(request.temporary_path,
                           temporary_restore_path(request.destination, file_system.process_id()));
  if (file_system.exists_following_links(request.temporary_path)) {
    return error_from_message("native restore temporary path already exists");
  }
  return {};
}

Result<std::string> restore_report_json(const RestoreReport& report) {
  return pretty_json_object({
      {"archive", report.archive},
      {"destination", report.destination},
      {"native_restore_seconds", report.native_restore_seconds},
      {"restored_bytes", report.restored_bytes},
      {"sha256", report.sha256},
      {"verified", report.verified},
      {"workers", report.workers},
  });
}

// One line feed after the report. A report that cannot be written (a file-size limit, a full
// disk) fails the run with the error of that write.
int print_report(std::ostream& out, std::ostream& err, const std::string& report) {
  errno = 0;
  out << report << "\n";
  out.flush();
  if (out) return 0;
  return print_failure(err, errno != 0 ? io_error(errno) : io_error_short_write());
}

// The whole restore with its output: the interrupt cleanup lives until the report or the failure
// line is written, since a signal held back while the file became the destination is settled
// only then.
int restore_command(FileSystem& file_system, const std::string& archive, const std::string& destination,
                    std::uint64_t workers, std::ostream& out, std::ostream& err) {
  bool temporary_created = false;
  RestoreRequest request;
  request.archive_path = archive;
  request.destination = destination;
  request.workers = workers;
  request.temporary_created = &temporary_created;
  Status prepared = prepare_restore(file_system, request);
  if (!prepared) return print_failure(err, prepared.error());
  InterruptCleanup interrupt_cleanup(request.temporary_path);
  request.interrupt_cleanup = &interrupt_cleanup;
  request.started = std::chrono::steady_clock::now();
  Result<RestoreReport> restored = restore_archive(file_system, request);
  if (!restored) {
    // No partial output survives a failure under either name.
    if (temporary_created) (void)file_system.remove(request.temporary_path);
    interrupt_cleanup.disarm();
  }
  Result<std::string> report = restored ? restore_report_json(restored.value()) : std::move(restored).error();
  const int status = report ? print_report(out, err, report.value()) : print_failure(err, report.error());
  interrupt_cleanup.end_run(status == 0);
  return status;
}

Result<std::string> adversarial_command(FileSystem& file_system, const std::string& archive) {
  VORLUNE_ASSIGN_OR_RETURN(const AuditReport report, run_adversarial_audit(file_system, archive));
  return pretty_json_object({
      {"archive", report.archive},
      {"cases", report.cases},
      {"codecs", report.codecs},
      {"equivalent_mutations", report.equivalent_mutations},
      {"panics", report.panics},
      {"rejected_mutations", report.rejected_mutations},
      {"selected_records", report.selected_records},
      {"verified", report.verified},
  });
}

}  // namespace

int run_command_line(const std::vector<std::string>& arguments, FileSystem& file_system, std::ostream& out,
                     std::ostream& err) {
  const std::size_t count = arguments.size();
  if (count == 2 && arguments[0] == "adversarial") {
    Result<std::string> report = adversarial_command(file_system, arguments[1]);
    if (!report) return print_failure(err, report.error());
    // The audit writes no file of its own: past a file-size limit its report fails like any write.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    const int status = print_report(out, err, report.value());
    if (previous != SIG_ERR) std::signal(SIGXFSZ, previous);
    return status;
  }
  if (count < 1 || arguments[0] != "restore" || !(count == 3 || (count == 5 && arguments[3] == "--workers"))) {
    return print_usage(err);
  }
  std::uint64_t workers = 1;
  if (count == 5) {
    Result<std::uint64_t> parsed = parse_worker_count(arguments[4]);
    if (!parsed) return print_failure(err, parsed.error());
    workers = parsed.value();
  }
  return restore_command(file_system, arguments[1], arguments[2], workers, out, err);
}

}  // namespace vorlune::restorer
