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

 private:
  void run();

  std::string label_;
  TaskSchedule schedule_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorlune::platform
