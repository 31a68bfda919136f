#pragma once
#include <glib.h>

#include <mutex>

#include "platform/queue/serial_queue.h"

namespace vorlune::platform {

// The main queue: tasks run on the GLib main context (the thread that iterates it, which for the
// application is the GTK main loop's thread), so a task may touch GTK and WebKit objects. One
// GSource carries every task and is armed for the earliest due time. Destroying the queue removes
// the source and drops pending tasks; do it on the context's thread.
class MainQueue final : public SerialQueue {
 public:
  // `context` null means the process's default main context.
  explicit MainQueue(GMainContext* context = nullptr);
  ~MainQueue() override;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;
  const Clock& clock() const override;
  // For the owner's teardown, once the loop has ended: runs the tasks due now and those they post
  // for now on the calling thread (the context's); work planned for later stays and is dropped
  // with the queue.
  void drain();

 private:
  struct Source;
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  void runDue();
  void arm();

  TaskSchedule schedule_;
  std::mutex armMutex_;
  GSource* source_ = nullptr;
};

}  // namespace vorlune::platform
