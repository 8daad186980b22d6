// ThreadPool: a fixed set of threads running queued tasks in FIFO order; an
// Executor for tests, benchmarks and tools that have no asynchronous runtime.
//
// Thread safety: executor() and post() may be called from any thread.
// Lifetime: the destructor runs every task queued before the threads have
// drained the queue, then joins them. The Executor returned by executor() must
// not be used after the pool is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/src/sync/mutex.h"
#include "proto/src/executor/executor.h"

namespace nimbra::proto {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(Task task);
  Executor executor();

 private:
  void run();

  common::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_ NIMBRA_GUARDED_BY(mu_);
  bool stopping_ NIMBRA_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace nimbra::proto
