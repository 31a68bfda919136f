#include "restorer/interrupt_cleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace vorlune::restorer {
namespace {

struct CaughtSignal {
  int number;
  const char* line;  // written as it is: no formatting inside the handler
};

constexpr CaughtSignal kCaughtSignals[4] = {
    {SIGINT, "native intramodel codec error: native restore interrupted by SIGINT\n"},
    {SIGTERM, "native intramodel codec error: native restore interrupted by SIGTERM\n"},
    {SIGHUP, "native intramodel codec error: native restore interrupted by SIGHUP\n"},
    {SIGXFSZ, "native intramodel codec error: native restore interrupted by SIGXFSZ (file size limit)\n"},
};

// The armed path; exchanged away by the first handler to run, so it is unlinked once.
std::atomic<const char*> armed_path{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "the handler reads it");

// Async-signal-safe throughout: unlink, write, sigaction and raise.
void on_signal(int number) {
  const int saved_errno = errno;
  if (const char* path = armed_path.exchange(nullptr)) {
    ::unlink(path);
    for (const CaughtSignal& caught : kCaughtSignals) {
      if (caught.number == number) (void)!::write(STDERR_FILENO, caught.line, std::strlen(caught.line));
    }
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(number, &default_action, nullptr);
  // Delivered when the handler returns (the signal is blocked inside it), with its default action.
  ::raise(number);
  errno = saved_errno;
}

sigset_t caught_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const CaughtSignal& caught : kCaughtSignals) sigaddset(&set, caught.number);
  return set;
}

}  // namespace

InterruptCleanup::InterruptCleanup(std::string temporary_path) : path_(std::move(temporary_path)) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_mask = caught_set();  // one handler at a time
  for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i) {
    const int number = kCaughtSignals[i].number;
    if (::sigaction(number, nullptr, &previous_[i]) != 0) continue;
    if (previous_[i].sa_handler == SIG_IGN) continue;  // ignored by whoever started us: stays ignored
    installed_[i] = ::sigaction(number, &action, nullptr) == 0;
  }
}

InterruptCleanup::~InterruptCleanup() {
  end_run(true);  // a run that never reached its end: no held signal may change its status now
  disarm();
  for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i) {
    if (installed_[i]) ::sigaction(kCaughtSignals[i].number, &previous_[i], nullptr);
  }
}

void InterruptCleanup::hold() {
  if (held_) return;
  const sigset_t set = caught_set();
  held_ = pthread_sigmask(SIG_BLOCK, &set, &held_mask_) == 0;
}

void InterruptCleanup::arm() {
  armed_path.store(path_.c_str());
  release();
}

void InterruptCleanup::disarm() {
  armed_path.store(nullptr);
  release();
}

void InterruptCleanup::hold_until_run_ends() {
  hold();
  finishing_ = held_;
}

void InterruptCleanup::end_run(bool succeeded) {
  if (!finishing_) return;
  finishing_ = false;
  if (succeeded || destination_made_) {
    // Taken from the pending set, so that unblocking delivers nothing.
    const sigset_t set = caught_set();
    const timespec now{};
    for (;;) {
      if (sigtimedwait(&set, nullptr, &now) > 0 || errno == EINTR) continue;
      break;
    }
  }
  release();
}

void InterruptCleanup::release() {
  if (!held_ || finishing_) return;
  held_ = false;
  pthread_sigmask(SIG_SETMASK, &held_mask_, nullptr);  // a signal held back is delivered here
}

}  // namespace vorlune::restorer
