/*
 * Runs queued jobs on threads that are added on demand and retire when idle too long. submit
 * queues a job, then signals or starts a thread; run takes jobs from the front and executes them
 * with mu_ released. A retiring thread cannot join itself, so it leaves its handle in exited_ for
 * a later submit or shutdown.
 */
#include "common/src/runtime/blocking_pool.h"
#include "common/src/sync/mutex.h"

#include <pthread.h>

#include <utility>

namespace nimbra::common::rt::detail {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::string thread_name, std::function<void()> on_thread_start)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      thread_name_(std::move(thread_name)),
      on_thread_start_(std::move(on_thread_start)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()>& job) {
  std::vector<std::thread> to_join;
  {
    common::MutexLock lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    join_exited_locked(to_join);
    // idle_ still includes threads signalled but not yet awake, so it is compared with the whole
    // queue: one idle thread and two queued jobs start another thread.
    if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
      cv_.notify_one();
    } else {
      threads_.emplace_back();
      // The handle is assigned under mu_, and run touches it only under mu_, so it is complete by
      // then. List iterators stay valid when other entries are erased.
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { run(self); });
    }
  }
  for (auto& t : to_join) t.join();
  return true;
}

void BlockingPool::join_exited_locked(std::vector<std::thread>& out) {
  for (auto& t : exited_) out.push_back(std::move(t));
  exited_.clear();
}

void BlockingPool::run(std::list<std::thread>::iterator self) {
  {
    std::string name = thread_name_.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
  }
  if (on_thread_start_) on_thread_start_();
  common::MutexLock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // captured state is released before taking the lock again
      lock.lock();
      continue;
    }
    // Checked only once the queue is empty, so queued jobs still run after shutdown begins.
    if (stopping_) break;
    ++idle_;
    const bool woke = lock.wait_for(cv_, keep_alive_, [this] {
      mu_.assert_held();  // evaluated under mu_
      return !jobs_.empty() || stopping_;
    });
    --idle_;
    if (!woke) break;  // idle for keep_alive
  }
  if (!stopping_) {
    // Hand our own handle to the next submit() or shutdown() for joining.
    exited_.push_back(std::move(*self));
    threads_.erase(self);
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> to_join;
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    join_exited_locked(to_join);
    // Once stopping_, threads never touch threads_ again: their handles are ours.
    for (auto& t : threads_) to_join.push_back(std::move(t));
    threads_.clear();
  }
  // Joining must happen without mu_, which the workers need to finish the queue.
  for (auto& t : to_join) {
    if (t.joinable()) t.join();
  }
}

}  // namespace nimbra::common::rt::detail
