/*
 * Wraps one io_uring instance, forwarding each operation to the matching liburing call and passing
 * its return code through unchanged.
 */
#include "core/src/backing/uring_ring.h"

namespace nimbra::core::backing {

std::expected<std::unique_ptr<LiburingRing>, IoError> LiburingRing::create(unsigned entries) {
  std::unique_ptr<LiburingRing> ring(new LiburingRing());
  if (int rc = io_uring_queue_init(entries, &ring->ring_, 0); rc < 0) {
    // `ring` is destroyed on this return; a ring_fd left at its initial 0 would pass the
    // destructor's >= 0 test.
    ring->ring_.ring_fd = -1;  // nothing to tear down
    return std::unexpected(IoError::os(-rc));
  }
  return ring;
}

LiburingRing::~LiburingRing() {
  if (ring_.ring_fd >= 0) io_uring_queue_exit(&ring_);
}

io_uring_sqe* LiburingRing::get_sqe() { return io_uring_get_sqe(&ring_); }

int LiburingRing::submit_and_wait(unsigned wait_nr) { return io_uring_submit_and_wait(&ring_, wait_nr); }

int LiburingRing::wait_cqe() {
  io_uring_cqe* cqe = nullptr;
  return io_uring_wait_cqe(&ring_, &cqe);
}

// The pointers written to `out` refer to entries still in the completion queue, so read them
// before cq_advance releases those entries.
unsigned LiburingRing::peek_batch(std::span<io_uring_cqe*> out) {
  return io_uring_peek_batch_cqe(&ring_, out.data(), static_cast<unsigned>(out.size()));
}

void LiburingRing::cq_advance(unsigned n) { io_uring_cq_advance(&ring_, n); }

unsigned LiburingRing::sq_ready() { return io_uring_sq_ready(&ring_); }

}  // namespace nimbra::core::backing
