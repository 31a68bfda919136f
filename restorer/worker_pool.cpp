/*
 * Runs a fixed set of threads over one mutex-guarded batch: run_batch publishes the task and
 * count, each thread claims the next index under the lock and runs the task unlocked, and the
 * thread that finishes the last index wakes run_batch.
 */
#include "restorer/worker_pool.h"

#include <system_error>

namespace vorlune::restorer {

Result<std::unique_ptr<WorkerPool>> WorkerPool::create(std::size_t threads) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  try {
    pool->threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) pool->threads_.emplace_back([raw = pool.get()] { raw->work(); });
  } catch (const std::system_error& failure) {
    // Threads already started are joined when the pool is destroyed on return.
    return Error(std::string("cannot create worker pool: ") + failure.what());  // the destructor joins the rest
  }
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::run_batch(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  std::unique_lock lock(mutex_);
  task_ = &task;
  next_index_ = 0;
  count_ = count;
  finished_ = 0;
  work_ready_.notify_all();
  batch_done_.wait(lock, [this] { return finished_ == count_; });
  task_ = nullptr;
  count_ = 0;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [this] { return stopping_ || next_index_ < count_; });
    // Set only by the destructor, after run_batch has returned.
    if (stopping_) return;
    const std::size_t index = next_index_++;
    const auto* task = task_;
    lock.unlock();
    (*task)(index);
    lock.lock();
    if (++finished_ == count_) batch_done_.notify_one();
  }
}

}  // namespace vorlune::restorer
