/*
 * Tasks wait in a TaskSchedule keyed by due time on the ManualClock and run only within runReady
 * or advance, on the caller's thread.
 */
#include "platform/queue/manual_queue.h"

namespace vorlune::platform {

ManualQueue::ManualQueue(ManualClock& clock) : clock_(clock) {}

ManualQueue::~ManualQueue() { schedule_.clear(); }

void ManualQueue::post(Task task) { postAfter(Duration::zero(), std::move(task)); }

void ManualQueue::postAfter(Duration delay, Task task) {
  schedule_.add(clock_.now() + std::max(delay, Duration::zero()), std::move(task));
}

const Clock& ManualQueue::clock() const { return clock_; }

std::size_t ManualQueue::runReady() {
  std::size_t ran = 0;
  while (auto task = schedule_.takeDue(clock_.now())) {
    runAsCurrent(*task);
    ++ran;
  }
  return ran;
}

std::size_t ManualQueue::advance(Duration by) {
  const TimePoint end = clock_.now() + by;
  std::size_t ran = runReady();
  // The earliest time is read again on every round, so tasks posted along the way also run if they
  // are due by end. From 0, advance(10ms) with tasks at 3ms and 7ms sets the clock to 3ms, then
  // 7ms, then 10ms.
  while (auto next = schedule_.earliest()) {
    if (*next > end) break;
    clock_.setTo(*next);
    ran += runReady();
  }
  clock_.setTo(end);
  return ran + runReady();
}

}  // namespace vorlune::platform
