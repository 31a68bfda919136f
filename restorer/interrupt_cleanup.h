#pragma once
// Removes the restore's temporary file when SIGINT, SIGTERM, SIGHUP or SIGXFSZ (a file size
// limit) ends the process, as the zstd command line removes its partial output on Ctrl-C. The
// handler only unlinks a path prepared here, writes one prepared line to standard error and
// raises the signal again with its default action, so the process still ends by that signal.
// SIGKILL cannot be caught: the temporary name carries the process identifier that left it.
#include <csignal>
#include <string>

namespace vorlune::restorer {

class InterruptCleanup {
 public:
  // Installs the handler for each of the signals that the process does not ignore.
  explicit InterruptCleanup(std::string temporary_path);
  // Disarms and puts the earlier dispositions back.
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

  // Holds the signals back on the calling thread (the only one while the file is created), so
  // that no signal falls between creating the file and arming.
  void hold();
  // From now on a signal removes the file. Ends a hold.
  void arm();
  // The file is gone or no longer ours; also ends a hold, unless the run is finishing.
  void disarm();

  // The file is about to become the destination. From here a signal no longer decides how the
  // run ends: the signals are held back until end_run, so that the link, the removal of the
  // temporary name and the report happen whole.
  void hold_until_run_ends();
  // The destination now holds the complete, verified file.
  void destination_made() { destination_made_ = true; }
  // Once the report or the failure line is written. A held signal is then delivered only where
  // dying by it tells the caller what the run's status already says: after a failure that left
  // no destination, as a signal before the link would have. A finished restore keeps its exit 0,
  // and a destination that stays is never reported as interrupted: the held signal is dropped.
  void end_run(bool succeeded);

 private:
  void release();

  std::string path_;
  struct sigaction previous_[4];
  bool installed_[4] = {};
  bool held_ = false;
  bool finishing_ = false;
  bool destination_made_ = false;
  sigset_t held_mask_;
};

}  // namespace vorlune::restorer
