// UringRequestQueue: the bounded hand-off from callers to one ring thread.
//
// Multi-producer, single-consumer. push() waits while the queue is full and
// works from any thread, runtime workers included (the hand-off is the one
// step where a caller may block, and only while 256 requests already wait).
// close_senders() is called when the engine goes away: the ring thread still
// receives what is queued, then sees the queue closed. close_receiver() is
// called when the ring thread ends: later pushes fail and hand the request
// back, blocked pushers wake up and fail, and queued requests are destroyed
// (their callers see their reply channels close).
//
// Doorbell: while the ring thread sleeps inside the kernel waiting for
// completions it is "parked"; the next push or close_senders() then writes
// to the queue's eventfd, on which the thread keeps a poll request in its
// ring, so new requests and shutdown reach it without waiting for an I/O to
// complete.
//
// Thread safety: every method may be called concurrently.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "common/src/fd/unique_fd.h"
#include "common/src/runtime/channel_error.h"
#include "common/src/sync/mutex.h"
#include "core/src/backing/uring_error.h"
#include "core/src/backing/uring_request.h"

namespace nimbra::core::backing {

class UringRequestQueue {
 public:
  // Fails with the operating-system error when the eventfd cannot be made.
  [[nodiscard]] static std::expected<std::shared_ptr<UringRequestQueue>, IoError> create(std::size_t capacity);
  ~UringRequestQueue();
  UringRequestQueue(const UringRequestQueue&) = delete;
  UringRequestQueue& operator=(const UringRequestQueue&) = delete;

  // Queues `ctx`, waiting for room; hands it back once the receiver is closed.
  std::expected<void, std::unique_ptr<IoCtx>> push(std::unique_ptr<IoCtx> ctx);

  // The next request; null once the senders have closed and nothing is left.
  std::unique_ptr<IoCtx> pop_blocking();
  // A request only if one is waiting.
  std::expected<std::unique_ptr<IoCtx>, common::rt::TryRecvError> try_pop();

  void close_senders();
  void close_receiver();

  // Consumer side of the doorbell.
  struct ParkState {
    bool has_items;
    bool closed;  // the senders have closed
  };
  ParkState park();
  void unpark();
  int doorbell_fd() const { return doorbell_fd_.get(); }

 private:
  UringRequestQueue(std::size_t capacity, common::UniqueFd doorbell_fd)
      : capacity_(capacity), doorbell_fd_(std::move(doorbell_fd)) {}
  void ring_doorbell_locked() NIMBRA_REQUIRES(mu_);

  const std::size_t capacity_;
  const common::UniqueFd doorbell_fd_;  // the eventfd
  common::Mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  // Guarded by mu_.
  std::deque<std::unique_ptr<IoCtx>> queue_ NIMBRA_GUARDED_BY(mu_);
  bool senders_closed_ NIMBRA_GUARDED_BY(mu_) = false;
  bool receiver_closed_ NIMBRA_GUARDED_BY(mu_) = false;
  bool parked_ NIMBRA_GUARDED_BY(mu_) = false;
};

}  // namespace nimbra::core::backing
