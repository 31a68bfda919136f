#include "platform/queue/main_queue.h"

#include <chrono>

namespace vorlune::platform {

struct MainQueue::Source {
  GSource base;
  MainQueue* queue;
};

namespace {
// g_source_set_ready_time counts microseconds of CLOCK_MONOTONIC, like SteadyClock.
gint64 readyTimeOf(TimePoint due) {
  return std::chrono::duration_cast<std::chrono::microseconds>(due.time_since_epoch()).count();
}
GSourceFuncs sourceFuncs = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}  // namespace

MainQueue::MainQueue(GMainContext* context) {
  sourceFuncs.dispatch = &MainQueue::dispatch;
  source_ = g_source_new(&sourceFuncs, sizeof(Source));
  reinterpret_cast<Source*>(source_)->queue = this;
  g_source_set_name(source_, "vorlune main queue");
  g_source_set_ready_time(source_, -1);
  g_source_attach(source_, context);
}

MainQueue::~MainQueue() {
  g_source_destroy(source_);
  g_source_unref(source_);
  schedule_.clear();
}

void MainQueue::post(Task task) { postAfter(Duration::zero(), std::move(task)); }

void MainQueue::postAfter(Duration delay, Task task) {
  if (schedule_.add(clock().now() + std::max(delay, Duration::zero()), std::move(task))) arm();
}

const Clock& MainQueue::clock() const { return SteadyClock::instance(); }

// Safe from any thread: GLib takes the context's lock and wakes the context's thread. The read of
// the earliest task and the arming happen under one lock, so a slower poster cannot overwrite a
// newer, earlier due time with its stale one.
void MainQueue::arm() {
  std::lock_guard lock(armMutex_);
  auto next = schedule_.earliest();
  g_source_set_ready_time(source_, next ? readyTimeOf(*next) : -1);
}

gboolean MainQueue::dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<Source*>(source)->queue->runDue();
  return G_SOURCE_CONTINUE;
}

void MainQueue::drain() {
  while (auto task = schedule_.takeDue(clock().now())) runAsCurrent(*task);
}

// Runs only what was due when the dispatch began, so a task that keeps posting cannot starve the
// window's events.
void MainQueue::runDue() {
  {
    std::lock_guard lock(armMutex_);
    g_source_set_ready_time(source_, -1);
  }
  const TimePoint now = clock().now();
  while (auto task = schedule_.takeDue(now)) runAsCurrent(*task);
  arm();
}

}  // namespace vorlune::platform
