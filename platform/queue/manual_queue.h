#pragma once
#include <cstddef>

#include "platform/queue/serial_queue.h"

namespace vorlune::platform {

// The fake: a serial queue on a virtual clock that runs tasks only when the test says so, on the
// test's thread. Several fake queues may share one clock.
class ManualQueue final : public SerialQueue {
 public:
  explicit ManualQueue(ManualClock& clock);
  ~ManualQueue() override;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;
  const Clock& clock() const override;

  // Runs every task due at the clock's current time, including tasks those post that are due too.
  // Returns how many ran.
  std::size_t runReady();
  // Moves the clock forward by `by`, stopping at each due time on the way to run what is due then.
  std::size_t advance(Duration by);
  std::size_t pending() const { return schedule_.size(); }

 private:
  ManualClock& clock_;
  TaskSchedule schedule_;
};

}  // namespace vorlune::platform
