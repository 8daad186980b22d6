/*
 * Runs each stream's queue on its own worker thread and tracks completion by counting. enqueue()
 * numbers an item under the lock; run() takes the whole queue in one swap, executes it without the
 * lock, then adds the batch size to the completed count that wait(), synchronize() and idle()
 * compare against. An event rides on the same queue: record() enqueues a bookkeeping call that
 * marks its record number complete when the worker reaches it. Events can therefore complete in
 * the middle of a batch, while stream waits end at batch boundaries.
 */
#include "common/src/sync/mutex.h"
#include "emu/cuda/stream.h"

#include <pthread.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "emu/cuda/dma_copy.h"

namespace nimbra::emu {
namespace {

// Before a thread sleeps on a condition variable it polls for a short while:
// a wake-up costs tens of microseconds, more than most emulated copies take.
constexpr auto kSpin = std::chrono::microseconds(50);

// Returns no verdict: the time may run out first, so callers must check the condition again under
// their lock.
template <class Ready>
void spin_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    __builtin_ia32_pause();
  }
}

}  // namespace

Stream::Work Stream::Work::copy(std::byte* destination, const std::byte* source,
                                std::uint64_t bytes, const char* what) {
  Work w;
  w.kind = Kind::kCopy;
  w.destination = destination;
  w.source = source;
  w.bytes = bytes;
  w.what = what;
  return w;
}

Stream::Work Stream::Work::fill(std::byte* destination, unsigned char value, std::uint64_t bytes,
                                const char* what) {
  Work w;
  w.kind = Kind::kFill;
  w.destination = destination;
  w.value = value;
  w.bytes = bytes;
  w.what = what;
  return w;
}

Stream::Work Stream::Work::call_of(std::move_only_function<CUresult()> call, bool bookkeeping,
                                   const char* what) {
  Work w;
  w.kind = Kind::kCall;
  w.call = std::move(call);
  w.bookkeeping = bookkeeping;
  w.what = what;
  return w;
}

Stream::Stream(std::uint64_t id, std::shared_ptr<Context> context)
    : id_(id), context_(std::move(context)) {
  thread_ = std::thread([this] { run(); });
}

Stream::~Stream() { shutdown(); }

// Compares only with the last two owners. Owners A, B, A, B add two references; A, B, C, A adds
// four, because C pushed A out of recent_. The extra reference is harmless.
void Stream::hold(std::shared_ptr<const void> owner) {
  if (!owner || owner.get() == recent_[0] || owner.get() == recent_[1]) return;
  recent_[1] = recent_[0];
  recent_[0] = owner.get();
  held_.push_back(std::move(owner));
}

std::uint64_t Stream::enqueue(Work work, std::shared_ptr<const void> keep_a,
                              std::shared_ptr<const void> keep_b) {
  common::MutexLock lock(mu_);
  hold(std::move(keep_a));
  hold(std::move(keep_b));
  queue_.push_back(std::move(work));
  const std::uint64_t sequence = ++submitted_;
  // A busy worker needs no wake-up: it checks the queue under mu_ before it sleeps again.
  if (idle_thread_) work_cv_.notify_one();
  return sequence;
}

void Stream::wait(std::uint64_t sequence) {
  common::MutexLock lock(mu_);
  ++waiters_;
  lock.wait(done_cv_, [&] {
    mu_.assert_held();  // evaluated under mu_
    return completed_ >= sequence;
  });
  --waiters_;
}

void Stream::synchronize() {
  std::uint64_t target = 0;
  {
    common::MutexLock lock(mu_);
    // The target is fixed here, so work queued later does not prolong the wait.
    target = submitted_;
  }
  wait(target);
}

bool Stream::idle() {
  common::MutexLock lock(mu_);
  return completed_ == submitted_;
}

void Stream::shutdown() {
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
    work_cv_.notify_one();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Stream::run() {
  // Linux limits a thread name to 15 characters plus the terminator. The prefix takes 10 and the
  // remainder at most 5, so id 123456 becomes "cuda-emu-s23456".
  pthread_setname_np(pthread_self(), fmt::format("cuda-emu-s{}", id_ % 100000).c_str());
  std::deque<Work> batch;
  std::vector<std::shared_ptr<const void>> held;
  for (;;) {
    {
      common::MutexLock lock(mu_);
      idle_thread_ = true;
      lock.wait(work_cv_, [&] {
        mu_.assert_held();  // evaluated under mu_
        return !queue_.empty() || stopping_;
      });
      idle_thread_ = false;
      if (queue_.empty()) return;  // stopping, and everything ran
      batch.swap(queue_);
      held.swap(held_);
      // held_ is empty after the swap, so recent_ must be forgotten too. Otherwise the next
      // enqueue with the same owner would skip taking a reference that nobody holds for it.
      recent_[0] = recent_[1] = nullptr;
    }
    const std::uint64_t ran = batch.size();
    for (Work& work : batch) {
      // Checked per item, so a failure skips later data work in the same batch. Skipped items
      // still count in `ran`, which lets waiters finish.
      if (!work.bookkeeping && context_->sticky() != nimbra::cuda::CUDA_SUCCESS) continue;
      CUresult result = nimbra::cuda::CUDA_SUCCESS;
      switch (work.kind) {
        case Work::Kind::kCopy:
          dma_copy(work.destination, work.source, work.bytes);
          break;
        case Work::Kind::kFill:
          std::memset(work.destination, work.value, work.bytes);
          break;
        case Work::Kind::kCall:
          result = work.call();
          break;
      }
      if (result != nimbra::cuda::CUDA_SUCCESS) {
        context_->fail(result, fmt::format("{} failed asynchronously on stream {}", work.what,
                                           id_));
      }
    }
    batch.clear();  // releases what the work held before completion is announced
    held.clear();
    common::MutexLock lock(mu_);
    // The count moves by whole batches: with three items in the first batch, wait(1) returns only
    // after all three.
    completed_ += ran;
    if (waiters_ > 0) done_cv_.notify_all();
  }
}

void Event::record(Stream& stream) {
  // The lock is held across enqueue() so record numbers are queued in order. It nests the stream's
  // lock inside the event's; mark() runs on the worker with the stream's lock released, so the two
  // cannot deadlock.
  common::MutexLock lock(mu_);
  const std::uint64_t record = ++recorded_;
  stream.enqueue(Stream::Work::call_of(
      [self = shared_from_this(), record] {
        self->mark(record);
        return nimbra::cuda::CUDA_SUCCESS;
      },
      true, "event record"));
}

std::uint64_t Event::records() {
  common::MutexLock lock(mu_);
  return recorded_;
}

void Event::wait_for(std::uint64_t record) {
  spin_until([&] { return completed_hint_.load(std::memory_order_acquire) >= record; });
  common::MutexLock lock(mu_);
  lock.wait(cv_, [&] {
    mu_.assert_held();  // evaluated under mu_
    return completed_ >= record;
  });
}

bool Event::complete() {
  common::MutexLock lock(mu_);
  // An event never recorded counts as complete, since 0 >= 0.
  return completed_ >= recorded_;
}

void Event::mark(std::uint64_t record) {
  common::MutexLock lock(mu_);
  // Records on different streams may finish out of order; the count never goes back.
  if (record > completed_) completed_ = record;
  completed_hint_.store(completed_, std::memory_order_release);
  cv_.notify_all();
}

}  // namespace nimbra::emu
