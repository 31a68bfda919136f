// One contract for every serial queue: the thread queue, the main queue on a GLib main context
// and the fake on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/queue/main_queue.h"
#include "platform/queue/manual_queue.h"
#include "platform/queue/thread_queue.h"

namespace vorlune::platform {
namespace {

using namespace std::chrono_literals;

// Owns one queue and lets time pass for it: real time for the real queues, the virtual clock for
// the fake.
class Harness {
 public:
  virtual ~Harness() = default;
  virtual SerialQueue& queue() = 0;
  // Lets `span` of the queue's time pass and everything due in it run.
  virtual void pass(Duration span) = 0;
  // Destroys the queue (on the thread that owns it).
  virtual void destroy() = 0;
};

class ThreadHarness final : public Harness {
 public:
  SerialQueue& queue() override { return *queue_; }
  void pass(Duration span) override {
    std::this_thread::sleep_for(span + 50ms);
    drain();
  }
  void destroy() override { queue_.reset(); }

 private:
  // Waits until everything due so far has run: a marker posted now runs after it.
  void drain() {
    std::mutex mutex;
    std::condition_variable done;
    bool ran = false;
    queue_->post([&] {
      std::lock_guard lock(mutex);
      ran = true;
      done.notify_one();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 120s, [&] { return ran; }));
  }
  std::unique_ptr<ThreadQueue> queue_ = std::make_unique<ThreadQueue>("app.vorlune.local.test");
};

// The main queue on a private context iterated by a thread of its own, as GTK's main loop would.
class MainHarness final : public Harness {
 public:
  MainHarness() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    queue_ = std::make_unique<MainQueue>(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      queue_.reset();  // destroyed on the context's thread
      g_main_context_pop_thread_default(context_);
    });
  }
  ~MainHarness() override {
    destroy();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  SerialQueue& queue() override { return *queue_; }
  void pass(Duration span) override {
    std::this_thread::sleep_for(span + 50ms);
    std::atomic<bool> ran = false;
    queue_->post([&] { ran = true; });
    for (int i = 0; i < 12'000 && !ran; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ran);
  }
  void destroy() override {
    if (!thread_.joinable()) return;
    g_main_loop_quit(loop_);
    thread_.join();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::unique_ptr<MainQueue> queue_;
  std::thread thread_;
};

class ManualHarness final : public Harness {
 public:
  SerialQueue& queue() override { return *queue_; }
  void pass(Duration span) override { queue_->advance(span); }
  void destroy() override { queue_.reset(); }

 private:
  ManualClock clock_;
  std::unique_ptr<ManualQueue> queue_ = std::make_unique<ManualQueue>(clock_);
};

// What the tasks record; tasks of real queues run on other threads.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

enum class Kind { thread, main, manual };

class SerialQueueContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Kind::thread:
        harness_ = std::make_unique<ThreadHarness>();
        break;
      case Kind::main:
        harness_ = std::make_unique<MainHarness>();
        break;
      case Kind::manual:
        harness_ = std::make_unique<ManualHarness>();
        break;
    }
  }
  SerialQueue& queue() { return harness_->queue(); }
  std::unique_ptr<Harness> harness_;
};

TEST_P(SerialQueueContract, ImmediateTasksRunInPostOrder) {
  Log log;
  for (int i = 0; i < 200; ++i) queue().post([&log, i] { log.add(std::to_string(i)); });
  harness_->pass(0ms);
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(entries[i], std::to_string(i));
}

TEST_P(SerialQueueContract, DelayedTasksRunByDueTimeThenPostOrder) {
  Log log;
  queue().postAfter(60ms, [&] { log.add("late"); });
  queue().postAfter(20ms, [&] { log.add("early-1"); });
  queue().post([&] { log.add("now"); });
  queue().postAfter(20ms, [&] { log.add("early-2"); });
  queue().postAfter(-5ms, [&] { log.add("negative-delay-is-now"); });
  harness_->pass(100ms);
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"now", "negative-delay-is-now", "early-1", "early-2", "late"}));
}

TEST_P(SerialQueueContract, DelayedTaskNeverRunsBeforeItsDueTimeOnTheQueueClock) {
  std::atomic<bool> ran = false;
  std::atomic<Duration::rep> lateness = -1;
  const TimePoint posted = queue().clock().now();
  queue().postAfter(40ms, [&] {
    lateness = (queue().clock().now() - posted - Duration(40ms)).count();
    ran = true;
  });
  harness_->pass(0ms);
  harness_->pass(80ms);
  ASSERT_TRUE(ran);
  EXPECT_GE(lateness.load(), 0);
}

TEST_P(SerialQueueContract, TaskPostedByATaskRunsAfterItAndTheQueueKnowsItsOwnTasks) {
  Log log;
  EXPECT_FALSE(queue().isCurrent());
  queue().post([&] {
    log.add(queue().isCurrent() ? "outer on queue" : "outer off queue");
    queue().post([&] { log.add("inner"); });
    queue().postAfter(10ms, [&] { log.add("inner delayed"); });
    log.add("outer end");
  });
  harness_->pass(50ms);
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"outer on queue", "outer end", "inner", "inner delayed"}));
}

TEST_P(SerialQueueContract, TasksPostedFromManyThreadsRunOneAtATime) {
  std::atomic<int> running = 0, overlaps = 0, total = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        queue().postAfter(Duration(i % 3 == 0 ? 1ms : 0ms), [&] {
          if (running.fetch_add(1) != 0) ++overlaps;
          std::this_thread::yield();
          running.fetch_sub(1);
          ++total;
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  harness_->pass(20ms);
  EXPECT_EQ(total.load(), 400);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_P(SerialQueueContract, DestroyingTheQueueDropsPendingTasksWithoutRunningThem) {
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  std::atomic<bool> ran = false;
  queue().postAfter(1h, [owner, &ran] { ran = true; });
  owner.reset();
  harness_->pass(0ms);
  EXPECT_FALSE(watch.expired());  // still held by the pending task
  harness_->destroy();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());  // the dropped task released what it captured
}

INSTANTIATE_TEST_SUITE_P(Queues, SerialQueueContract, ::testing::Values(Kind::thread, Kind::main, Kind::manual),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::thread:
                               return std::string("ThreadQueue");
                             case Kind::main:
                               return std::string("MainQueue");
                             case Kind::manual:
                               return std::string("ManualQueue");
                           }
                           return std::string();
                         });

// An owner's teardown: the running task finishes, work due now (and what it posts for now) runs,
// work planned for later never does, and the queue takes nothing after it.
TEST(ThreadQueue, DrainRunsWhatIsDueDropsWhatIsPlannedAndThenTakesNothing) {
  ThreadQueue queue("app.vorlune.local.test");
  Log log;
  std::atomic<bool> release = false;
  std::atomic<bool> running = false;
  queue.post([&] {
    running = true;
    while (!release) std::this_thread::sleep_for(1ms);
    log.add("running");
  });
  while (!running) std::this_thread::sleep_for(1ms);
  queue.post([&] {
    log.add("due");
    queue.post([&] { log.add("posted for now"); });
    queue.postAfter(10ms, [&] { log.add("posted for later"); });
  });
  queue.postAfter(10s, [&] { log.add("planned"); });
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  queue.drain();
  releaser.join();
  queue.post([&] { log.add("after"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"running", "due", "posted for now"}));
}

TEST(MainQueue, DrainRunsWhatIsDueOnTheCallingThreadAndKeepsWhatIsPlanned) {
  GMainContext* context = g_main_context_new();
  Log log;
  {
    MainQueue queue(context);
    queue.post([&] {
      log.add("due");
      queue.post([&] { log.add("posted for now"); });
    });
    queue.postAfter(10s, [&] { log.add("planned"); });
    queue.drain();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"due", "posted for now"}));
  }
  EXPECT_EQ(log.entries().size(), 2u);
  g_main_context_unref(context);
}

// Only the fake can show the schedule exactly: supervision rules such as "a check 10 s after the
// previous one" and "give up after 60 s" are tested this way without sleeping.
TEST(ManualQueue, AdvanceRunsEachTaskAtItsOwnTimeAndSharedClockServesSeveralQueues) {
  ManualClock clock;
  ManualQueue control(clock), main(clock);
  const TimePoint start = clock.now();
  std::vector<Duration> seen;
  std::function<void()> check = [&] {
    seen.push_back(clock.now() - start);
    if (seen.size() < 3) control.postAfter(10s, check);
  };
  control.postAfter(10s, check);
  main.postAfter(25s, [&] { seen.push_back(Duration(-1)); });
  EXPECT_EQ(control.advance(9999ms), 0u);
  EXPECT_EQ(control.advance(40s), 3u);
  EXPECT_EQ(seen, (std::vector<Duration>{10s, 20s, 30s}));
  EXPECT_EQ(clock.now() - start, Duration(49999ms));
  EXPECT_EQ(main.pending(), 1u);
  EXPECT_EQ(main.runReady(), 1u);
}

// The boot clock and the steady clock count from the same boot; only the boot clock goes on while
// the machine sleeps, so it can never be behind, and it moves forward like the other.
TEST(BootClock, NeverBehindTheSteadyClockAndMovesForward) {
  const TimePoint steady = SteadyClock::instance().now();
  const TimePoint first = BootClock::instance().now();
  std::this_thread::sleep_for(2ms);
  const TimePoint second = BootClock::instance().now();
  EXPECT_GE(first, steady);
  EXPECT_GE(second - first, Duration(2ms));
}

}  // namespace
}  // namespace vorlune::platform
