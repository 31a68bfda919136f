#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/queue/clock.h"

namespace vorlune::platform {

using Task = std::function<void()>;

// A serial queue: tasks run one at a time, in the order of their due time, tasks due at the same
// time in the order they were posted. `post` and `postAfter` may be called from any thread, also
// from a task of the queue itself (the new task then runs after the current one has returned).
// Tasks still pending when a queue is destroyed are dropped without running, so a task must not
// rely on running; deferred work holds its owner weakly and does nothing once the owner is gone.
class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  virtual void post(Task task) = 0;
  virtual void postAfter(Duration delay, Task task) = 0;
  // The clock the queue's delays are measured on; code on the queue reads time through it.
  virtual const Clock& clock() const = 0;
  // True while a task of this queue runs on the calling thread.
  bool isCurrent() const;

 protected:
  // Runs one task with this queue marked as the current one of the calling thread.
  void runAsCurrent(Task& task);
};

// The pending tasks of one queue ordered by (due time, post order); shared by every queue kind.
class TaskSchedule {
 public:
  // Returns true when the new task became the earliest one (a sleeping runner must re-arm).
  bool add(TimePoint due, Task task);
  // The earliest task if it is due at `now`.
  std::optional<Task> takeDue(TimePoint now);
  std::optional<TimePoint> earliest() const;
  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<TimePoint, std::uint64_t>, Task> tasks_;
  std::uint64_t nextSequence_ = 0;
};

}  // namespace vorlune::platform
