/*
 * Each thread records which queue is running a task on it. Each queue keeps its pending tasks in a
 * map ordered by due time, then by a post counter, and every schedule operation takes the
 * schedule's own mutex.
 */
#include "platform/queue/serial_queue.h"

namespace vorlune::platform {
namespace {
thread_local const SerialQueue* currentQueue = nullptr;
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::runAsCurrent(Task& task) {
  const SerialQueue* outer = currentQueue;
  currentQueue = this;
  // The outer queue is restored in a destructor, so nesting stays right even if the task throws,
  // for example when a task of one queue runs another queue's tasks.
  struct Restore {
    const SerialQueue* outer;
    ~Restore() { currentQueue = outer; }
  } restore{outer};
  task();
}

bool TaskSchedule::add(TimePoint due, Task task) {
  std::lock_guard lock(mutex_);
  // The counter makes every key unique, so tasks due at the same time run in post order.
  auto [it, inserted] = tasks_.emplace(std::pair(due, nextSequence_++), std::move(task));
  return inserted && it == tasks_.begin();
}

std::optional<Task> TaskSchedule::takeDue(TimePoint now) {
  std::lock_guard lock(mutex_);
  if (tasks_.empty() || tasks_.begin()->first.first > now) return std::nullopt;
  Task task = std::move(tasks_.begin()->second);
  tasks_.erase(tasks_.begin());
  return task;
}

std::optional<TimePoint> TaskSchedule::earliest() const {
  std::lock_guard lock(mutex_);
  if (tasks_.empty()) return std::nullopt;
  return tasks_.begin()->first.first;
}

std::size_t TaskSchedule::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void TaskSchedule::clear() {
  // Tasks are destroyed outside the lock: their captures may post to this queue again.
  std::map<std::pair<TimePoint, std::uint64_t>, Task> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
  }
}

}  // namespace vorlune::platform
