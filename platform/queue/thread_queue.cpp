#include "platform/queue/thread_queue.h"

#include <pthread.h>

namespace vorlune::platform {

ThreadQueue::ThreadQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
  // Thread names are at most 15 bytes; the tail of the label is the telling part.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

ThreadQueue::~ThreadQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  schedule_.clear();
}

void ThreadQueue::drain() {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  stopping_ = true;
  schedule_.clear();
}

void ThreadQueue::post(Task task) { postAfter(Duration::zero(), std::move(task)); }

void ThreadQueue::postAfter(Duration delay, Task task) {
  TimePoint due = clock().now() + std::max(delay, Duration::zero());
  {
    // Added under the queue's lock so that the runner cannot miss the wake-up between its check
    // of the schedule and its wait.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!schedule_.add(due, std::move(task))) return;
  }
  wake_.notify_one();
}

const Clock& ThreadQueue::clock() const { return SteadyClock::instance(); }

void ThreadQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (auto task = schedule_.takeDue(clock().now())) {
      lock.unlock();
      runAsCurrent(*task);
      task.reset();  // its captures are released before the next task runs
      lock.lock();
      continue;
    }
    if (draining_) return;
    if (auto next = schedule_.earliest()) {
      wake_.wait_until(lock, std::chrono::steady_clock::time_point(next->time_since_epoch()));
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace vorlune::platform
