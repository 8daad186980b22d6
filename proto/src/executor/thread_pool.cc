/*
 * Workers wait in run() until post() queues a task or the destructor sets stopping_; queue_ and
 * stopping_ are touched only under mu_.
 */
#include "common/src/sync/mutex.h"
#include "proto/src/executor/thread_pool.h"

namespace nimbra::proto {

ThreadPool::ThreadPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
  }
  // Wakes all workers, since each must see stopping_ for its join to return.
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(Task task) {
  {
    common::MutexLock lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

Executor ThreadPool::executor() {
  return [this](Task task) { post(std::move(task)); };
}

void ThreadPool::run() {
  for (;;) {
    Task task;
    {
      common::MutexLock lock(mu_);
      lock.wait(cv_, [this] {
        mu_.assert_held();  // evaluated under mu_
        return stopping_ || !queue_.empty();
      });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with mu_ released, so a task may itself call post().
    task();
  }
}

}  // namespace nimbra::proto
