#pragma once
// A fixed pool of threads that runs one batch of independent tasks at a time.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "restorer/result.h"

namespace vorlune::restorer {

class WorkerPool {
 public:
  // Starts exactly `threads` threads; "cannot create worker pool: ..." when the system refuses.
  static Result<std::unique_ptr<WorkerPool>> create(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task(0) .. task(count - 1) on the pool's threads and returns when all have finished.
  void run_batch(std::size_t count, const std::function<void(std::size_t)>& task);

 private:
  WorkerPool() = default;
  void work();

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_done_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t next_index_ = 0;
  std::size_t count_ = 0;
  std::size_t finished_ = 0;
  bool stopping_ = false;
};

}  // namespace vorlune::restorer
