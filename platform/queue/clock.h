#pragma once
#include <atomic>
#include <chrono>

namespace vorlune::platform {

// Monotonic time as the programs read it (system uptime). A seam, so that rules such as "10 s
// after the previous check" or "give up after 60 s" are tested on a virtual clock without sleeping.
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// CLOCK_MONOTONIC, the same clock GLib's main loop schedules on.
class SteadyClock final : public Clock {
 public:
  static SteadyClock& instance();
  TimePoint now() const override;
};

// CLOCK_BOOTTIME: like the steady clock, but it keeps counting while the machine is suspended, so
// "time since X" includes sleep. Only for reading elapsed time; queues never schedule on it.
class BootClock final : public Clock {
 public:
  static BootClock& instance();
  TimePoint now() const override;
};

// A clock that moves only when told; safe to read from any thread.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override;
  void advance(Duration by);
  void setTo(TimePoint when);  // never moves backwards

 private:
  std::atomic<Duration::rep> ticks_;
};

}  // namespace vorlune::platform
