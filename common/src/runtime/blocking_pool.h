// Internal: the thread pool behind Runtime::spawn_blocking.
//
// Threads start on demand when no idle thread can take a job, up to
// max_threads (jobs queue beyond that), and end after keep_alive without work.
// Each thread runs `on_thread_start` first (the runtime marks the thread as
// its own there). shutdown() stops taking jobs, lets the threads run every job
// already queued, and joins them; it is idempotent and the destructor calls it.
//
// Thread safety: submit() and shutdown() may be called from any thread but a
// pool thread (shutdown from a pool thread would join itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt::detail {

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, std::string thread_name,
               std::function<void()> on_thread_start);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False (and `job` is not run) after shutdown began.
  bool submit(std::move_only_function<void()>& job);
  void shutdown();

 private:
  void run(std::list<std::thread>::iterator self);
  void join_exited_locked(std::vector<std::thread>& out) NIMBRA_REQUIRES(mu_);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const std::string thread_name_;
  const std::function<void()> on_thread_start_;

  common::Mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<std::move_only_function<void()>> jobs_;
  std::list<std::thread> threads_ NIMBRA_GUARDED_BY(mu_);   // running threads, each knows its entry
  std::vector<std::thread> exited_ NIMBRA_GUARDED_BY(mu_);  // ended threads not yet joined
  std::size_t idle_ NIMBRA_GUARDED_BY(mu_) = 0;
  bool stopping_ NIMBRA_GUARDED_BY(mu_) = false;
};

}  // namespace nimbra::common::rt::detail
