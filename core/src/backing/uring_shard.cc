#include "core/src/backing/uring_shard.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/src/error/result.h"
#include "common/src/logging/logging.h"

namespace nimbra::core::backing {

namespace {

constexpr std::string_view kLogTarget = "nimbra_core::backing::uring";
constexpr unsigned kDrainBatch = 128;
constexpr std::chrono::milliseconds kMaxBackoff{64};

bool is_transient(int err) { return err == EINTR || err == EAGAIN || err == EBUSY; }

// Sleeps a little longer each time, up to kMaxBackoff.
void back_off(std::chrono::milliseconds& delay) {
  delay = std::clamp(delay * 2, std::chrono::milliseconds(1), kMaxBackoff);
  std::this_thread::sleep_for(delay);
}

}  // namespace

void UringShard::run() {
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (!closing_ && !take_requests()) return;
    if (closing_ && !cancel_asked_) ask_cancel_all();
    if (in_flight_.empty()) {
      if (closing_) {
        NIMBRA_INFO("io_uring shard shutting down gracefully");
        return;
      }
      continue;  // nothing reached the ring (e.g. refused): wait for more
    }
    unsigned wait_nr = 1;
    bool parked = false;
    if (!closing_ && arm_doorbell()) {
      const UringRequestQueue::ParkState state = rx_->park();
      parked = true;
      const bool room = in_flight_.size() < depth_;
      if (state.closed) {
        rx_->unpark();
        // Take what is still queued while there is room; then close down.
        if (!(state.has_items && room)) closing_ = true;
        continue;
      }
      if (state.has_items && room) wait_nr = 0;  // submit, then take more
    }
    const int rc = ring_->submit_and_wait(wait_nr);
    if (parked) rx_->unpark();
    forget_consumed();
    if (rc < 0) {
      const int err = -rc;
      if (!is_transient(err)) {
        finish_after_submit_error(err);
        return;
      }
      // EAGAIN/EBUSY: the kernel lacks room or the completion queue is full;
      // reaping makes room. Submitted entries stay queued for the retry.
      if (err != EINTR && drain(nullptr) == 0) back_off(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    drain(nullptr);
  }
}

bool UringShard::arm_doorbell() {
  if (doorbell_armed_) return true;
  io_uring_sqe* sqe = ring_->get_sqe();
  if (sqe == nullptr) return false;  // the submission queue is full of requests
  io_uring_prep_poll_add(sqe, rx_->doorbell_fd(), POLLIN);
  io_uring_sqe_set_data64(sqe, kDoorbellUserData);
  unsubmitted_.push_back(nullptr);
  doorbell_armed_ = true;
  return true;
}

bool UringShard::take_requests() {
  while (in_flight_.size() < depth_) {
    std::unique_ptr<IoCtx> ctx;
    if (in_flight_.empty()) {
      ctx = rx_->pop_blocking();
      if (!ctx) {
        // Only the engine's destruction closes the queue (close_senders), so
        // this is a planned stop of every idle thread: nothing to warn about.
        NIMBRA_DEBUG("io_uring shard recv closed: {}",
                     common::rt::display_text(common::rt::TryRecvError::kClosed));
        NIMBRA_INFO("io_uring shard shutting down gracefully");
        return false;
      }
    } else {
      auto next = rx_->try_pop();
      if (!next) {
        if (next.error() == common::rt::TryRecvError::kClosed) closing_ = true;
        break;
      }
      ctx = std::move(*next);
    }
    prepare(std::move(ctx));
  }
  return true;
}

void UringShard::prepare(std::unique_ptr<IoCtx> ctx) {
  io_uring_sqe* sqe = ring_->get_sqe();
  if (sqe == nullptr) {
    ctx->answer(std::unexpected(IoError::other("submission queue full")));
    return;
  }
  IoCtx* raw = ctx.get();
  io_uring_prep_rw(raw->op == IoOp::kRead ? IORING_OP_READV : IORING_OP_WRITEV, sqe, raw->fd,
                   raw->iovecs.data(), static_cast<unsigned>(raw->iovecs.size()), raw->offset);
  io_uring_sqe_set_data64(sqe, reinterpret_cast<std::uintptr_t>(raw));
  in_flight_.insert(raw);
  unsubmitted_.push_back(raw);
  ctx.release();  // owned through in_flight_ from here on
}

void UringShard::ask_cancel_all() {
  cancel_asked_ = true;
  io_uring_sqe* sqe = ring_->get_sqe();
  if (sqe == nullptr) return;  // the requests then complete by themselves
  io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
  io_uring_sqe_set_data64(sqe, kCancelUserData);
  unsubmitted_.push_back(nullptr);
}

void UringShard::forget_consumed() {
  const unsigned pending = ring_->sq_ready();
  while (unsubmitted_.size() > pending) unsubmitted_.pop_front();
}

unsigned UringShard::drain(const IoError* failure) {
  unsigned ended = 0;
  std::array<io_uring_cqe*, kDrainBatch> cqes{};
  for (;;) {
    const unsigned n = ring_->peek_batch(cqes);
    if (n == 0) break;
    for (unsigned i = 0; i < n; ++i) {
      const std::uint64_t data = cqes[i]->user_data;
      const int res = cqes[i]->res;
      if (data == 0) {
        NIMBRA_WARN("io_uring completion with user_data=0, res={}", res);
        continue;
      }
      if (data == kCancelUserData) continue;
      if (data == kDoorbellUserData) {
        std::uint64_t count = 0;
        (void)!::read(rx_->doorbell_fd(), &count, sizeof count);  // reset; EAGAIN is fine
        doorbell_armed_ = false;
        continue;
      }
      auto* ctx = reinterpret_cast<IoCtx*>(static_cast<std::uintptr_t>(data));
      if (!in_flight_.contains(ctx)) {
        NIMBRA_WARN("io_uring completion for an unknown request, res={}", res);
        continue;
      }
      IoResult result = failure != nullptr ? IoResult(std::unexpected(*failure))
                        : res < 0          ? IoResult(std::unexpected(IoError::os(-res)))
                                           : IoResult(static_cast<std::uint64_t>(res));
      finish(ctx, std::move(result));
      ++ended;
    }
    ring_->cq_advance(n);
  }
  return ended;
}

void UringShard::finish(IoCtx* ctx, IoResult result) {
  in_flight_.erase(ctx);
  std::unique_ptr<IoCtx> owned(ctx);
  owned->answer(std::move(result));
}

void UringShard::finish_after_submit_error(int err) {
  const std::string cause = common::os_error_text(err);
  NIMBRA_WARN("io_uring submit_and_wait failed: {}, shutting down", cause);
  rx_->close_receiver();  // no new requests; queued ones are dropped
  const IoError failure = IoError::other(fmt::format("io_uring submit failed: {}", cause));

  drain(&failure);  // completions already in the queue
  // Entries the kernel never took: their buffers were never used, and no
  // enter call that submits is made from here on.
  for (IoCtx* ctx : unsubmitted_) {
    if (ctx != nullptr && in_flight_.contains(ctx)) finish(ctx, std::unexpected(failure));
  }
  unsubmitted_.clear();
  // The kernel still owns the buffers of the rest until they complete.
  std::chrono::milliseconds delay{0};
  bool reported = false;
  while (!in_flight_.empty()) {
    if (const int rc = ring_->wait_cqe(); rc < 0 && !is_transient(-rc)) {
      if (!reported) {
        NIMBRA_ERROR("io_uring shard cannot reap {} requests: {}; retrying", in_flight_.size(),
                     common::os_error_text(-rc));
        reported = true;
      }
      back_off(delay);
    }
    drain(&failure);
  }
  NIMBRA_INFO("io_uring shard shut down due to submit error");
}

}  // namespace nimbra::core::backing
