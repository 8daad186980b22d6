// UringShard: the body of one ring thread.
//
// Takes requests from its queue, submits them to its own io_uring instance
// (at most `depth` in flight, all waiting requests with one enter call),
// drains completions in batches and answers each request with the kernel's
// result: a byte count (short transfers are reported as they are) or the
// operating-system error.
//
// A request is answered, and its iovec array released, only once the kernel
// is done with it: after its completion was reaped, or when the kernel never
// took its submission entry.
//  - Enter failures EINTR, EAGAIN and EBUSY are transient: the thread reaps
//    what has completed (EAGAIN/EBUSY), backs off briefly when nothing had,
//    and submits again.
//  - Any other enter failure ends the thread: every request it holds is
//    answered "io_uring submit failed: <cause>", those the kernel took only
//    after their completions were reaped; the queue is closed, so requests
//    still waiting in it are dropped and later hand-offs fail.
//  - When the queue closes (the engine is going away) with requests in
//    flight, the thread asks the kernel to cancel them all and reaps every
//    completion before it ends.
// While it waits in the kernel, a poll on the queue's doorbell eventfd wakes
// the thread for new requests and for the queue's closing.
//
// Thread safety: run() is called once, on the shard's own thread; the ring is
// touched by that thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/src/backing/uring_request_queue.h"
#include "core/src/backing/uring_ring.h"

namespace nimbra::core::backing {

class UringShard {
 public:
  UringShard(std::shared_ptr<UringRequestQueue> rx, std::unique_ptr<UringRing> ring, unsigned depth)
      : rx_(std::move(rx)), ring_(std::move(ring)), depth_(depth) {}
  UringShard(const UringShard&) = delete;
  UringShard& operator=(const UringShard&) = delete;

  void run();

 private:
  // Takes requests while fewer than depth_ are in flight. False when the
  // queue closed while nothing was in flight (the thread ends).
  bool take_requests();
  void prepare(std::unique_ptr<IoCtx> ctx);
  void ask_cancel_all();
  // Keeps a poll on the queue's doorbell in the ring; false when no entry
  // was free for it.
  bool arm_doorbell();
  // Answers every completion ready now; with `failure`, every request gets
  // that error instead of its own result. Returns how many requests ended.
  unsigned drain(const IoError* failure);
  void forget_consumed();
  void finish_after_submit_error(int err);
  void finish(IoCtx* ctx, IoResult result);

  const std::shared_ptr<UringRequestQueue> rx_;
  const std::unique_ptr<UringRing> ring_;
  const unsigned depth_;

  // Requests handed to the ring and not yet answered, owned through these
  // raw pointers (each is also its entry's user_data).
  std::unordered_set<IoCtx*> in_flight_;
  // The newest prepared requests whose entries the kernel may not have taken
  // yet, oldest first; trimmed to ring_->sq_ready() after every enter.
  std::deque<IoCtx*> unsubmitted_;
  bool closing_ = false;
  bool cancel_asked_ = false;
  bool doorbell_armed_ = false;
};

// user_data of the shard's own entries (requests use their address).
inline constexpr std::uint64_t kCancelUserData = 1;
inline constexpr std::uint64_t kDoorbellUserData = 2;

}  // namespace nimbra::core::backing
