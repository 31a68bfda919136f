#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/queue/serial_queue.h"

namespace vorlune::platform {

// A serial queue with a thread of its own, on the steady clock (the supervisor's control queue,
// the diagnostics queues). Destroying it drops pending tasks and waits for a running one to
// return; it must not be destroyed from one of its own tasks.
class ThreadQueue final : public SerialQueue {
 public:
  explicit ThreadQueue(std::string label);
  ~ThreadQueue() override;
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;
  const Clock& clock() const override;
  const std::string& label() const { return label_; }
  // For an owner's teardown, once it has made the queue's work end quickly (cancelled its
  // requests): runs the tasks due now and those they post for now, drops work planned for later,
  // and stops the thread; later posts are dropped. Not from one of the queue's own tasks.
  void drain();

 private:
  void run();

  std::string label_;
  TaskSchedule schedule_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool draining_ = false;
  std::thread thread_;
};

}  // namespace vorlune::platform
