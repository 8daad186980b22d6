/*
 * A mutex-guarded deque with two condition variables carries requests from many callers to one
 * ring thread, and an eventfd wakes that thread when it sleeps in the kernel instead of on
 * not_empty_. Each side closes separately: closed senders let the queue drain, while a closed
 * receiver empties it and fails further pushes.
 */
#include "common/src/sync/mutex.h"
#include "core/src/backing/uring_request_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace nimbra::core::backing {

std::expected<std::shared_ptr<UringRequestQueue>, IoError> UringRequestQueue::create(std::size_t capacity) {
  common::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(IoError::os(errno));
  return std::shared_ptr<UringRequestQueue>(new UringRequestQueue(capacity, std::move(fd)));
}

UringRequestQueue::~UringRequestQueue() = default;

void UringRequestQueue::ring_doorbell_locked() {
  // Clearing the flag limits this to one eventfd write per park: ten pushes to a parked thread
  // ring once.
  if (!parked_) return;
  parked_ = false;
  const std::uint64_t one = 1;
  // Fails only when the counter is saturated, which still wakes the poller.
  (void)!::write(doorbell_fd_.get(), &one, sizeof one);
}

std::expected<void, std::unique_ptr<IoCtx>> UringRequestQueue::push(std::unique_ptr<IoCtx> ctx) {
  common::MutexLock lock(mu_);
  lock.wait(not_full_, [&] {
    mu_.assert_held();  // evaluated under mu_
    return receiver_closed_ || queue_.size() < capacity_;
  });
  // Closing wins over free room, so nothing is added to a queue that no one will read.
  if (receiver_closed_) return std::unexpected(std::move(ctx));
  queue_.push_back(std::move(ctx));
  not_empty_.notify_one();
  ring_doorbell_locked();
  return {};
}

std::unique_ptr<IoCtx> UringRequestQueue::pop_blocking() {
  common::MutexLock lock(mu_);
  lock.wait(not_empty_, [&] {
    mu_.assert_held();  // evaluated under mu_
    return !queue_.empty() || senders_closed_;
  });
  // Empty after the wait can only mean that the senders have closed.
  if (queue_.empty()) return nullptr;
  auto ctx = std::move(queue_.front());
  queue_.pop_front();
  not_full_.notify_one();
  return ctx;
}

std::expected<std::unique_ptr<IoCtx>, common::rt::TryRecvError> UringRequestQueue::try_pop() {
  common::MutexLock lock(mu_);
  if (queue_.empty()) {
    return std::unexpected(senders_closed_ ? common::rt::TryRecvError::kClosed
                                           : common::rt::TryRecvError::kEmpty);
  }
  auto ctx = std::move(queue_.front());
  queue_.pop_front();
  not_full_.notify_one();
  return ctx;
}

void UringRequestQueue::close_senders() {
  common::MutexLock lock(mu_);
  senders_closed_ = true;
  not_empty_.notify_all();
  ring_doorbell_locked();
}

void UringRequestQueue::close_receiver() {
  std::deque<std::unique_ptr<IoCtx>> dropped;
  {
    common::MutexLock lock(mu_);
    receiver_closed_ = true;
    parked_ = false;
    dropped.swap(queue_);
    not_full_.notify_all();
  }
  // Destroyed outside the lock: their callbacks run arbitrary destructors.
}

// Setting the flag and reading the state under one lock prevents a lost wake-up: an earlier push
// shows in has_items, a later one rings the doorbell.
UringRequestQueue::ParkState UringRequestQueue::park() {
  common::MutexLock lock(mu_);
  parked_ = true;
  return ParkState{!queue_.empty(), senders_closed_};
}

void UringRequestQueue::unpark() {
  common::MutexLock lock(mu_);
  parked_ = false;
}

}  // namespace nimbra::core::backing
