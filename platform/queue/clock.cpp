/*
 * Implements the clocks. SteadyClock and BootClock are function-local singletons reading the
 * monotonic and boot-time clocks. ManualClock keeps a nanosecond count in an atomic that only
 * advance and setTo change, and never backwards.
 */
#include "platform/queue/clock.h"

#include <time.h>

#include <algorithm>

namespace vorlune::platform {

SteadyClock& SteadyClock::instance() {
  static SteadyClock clock;
  return clock;
}

TimePoint SteadyClock::now() const { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

BootClock& BootClock::instance() {
  static BootClock clock;
  return clock;
}

TimePoint BootClock::now() const {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return TimePoint(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

// Starts well above zero so that "now minus a delay" never goes below the epoch in tests.
ManualClock::ManualClock() : ticks_(std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count()) {}

TimePoint ManualClock::now() const { return TimePoint(Duration(ticks_.load())); }

// A negative step is clamped to zero, so advance(-2s) leaves the clock unchanged.
void ManualClock::advance(Duration by) { ticks_.fetch_add(std::max(by, Duration::zero()).count()); }

void ManualClock::setTo(TimePoint when) {
  // On failure compare_exchange_weak reloads current, so the loop retries until the store succeeds
  // or current already reaches when. setTo an earlier time therefore does nothing.
  auto current = ticks_.load();
  while (when.time_since_epoch().count() > current &&
         !ticks_.compare_exchange_weak(current, when.time_since_epoch().count())) {
  }
}

}  // namespace vorlune::platform
