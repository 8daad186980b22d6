// UringRing: the few io_uring operations a ring thread performs, behind an
// interface so tests can inject failures (a ring whose enter call fails).
//
// LiburingRing owns one io_uring instance (set up with default flags) and
// tears it down when destroyed. Return conventions follow liburing: a
// negative value is -errno.
//
// Thread safety: a ring belongs to one thread; no method may be called
// concurrently.
#pragma once

#include <liburing.h>

#include <expected>
#include <memory>
#include <span>

#include "core/src/backing/uring_error.h"

namespace nimbra::core::backing {

class UringRing {
 public:
  virtual ~UringRing() = default;

  // A free submission entry, or null when the submission queue is full.
  virtual io_uring_sqe* get_sqe() = 0;
  // Submits every prepared entry and waits for `wait_nr` completions: the
  // number of entries the kernel took, or -errno.
  virtual int submit_and_wait(unsigned wait_nr) = 0;
  // Waits for one completion without submitting anything: 0 or -errno.
  virtual int wait_cqe() = 0;
  // Fills `out` with completions that are ready now; returns how many.
  virtual unsigned peek_batch(std::span<io_uring_cqe*> out) = 0;
  // Marks the first `n` peeked completions as consumed.
  virtual void cq_advance(unsigned n) = 0;
  // Prepared entries the kernel has not taken yet (the newest ones).
  virtual unsigned sq_ready() = 0;
};

class LiburingRing final : public UringRing {
 public:
  // io_uring_queue_init(entries, flags 0); an OS error on failure.
  [[nodiscard]] static std::expected<std::unique_ptr<LiburingRing>, IoError> create(unsigned entries);
  ~LiburingRing() override;
  LiburingRing(const LiburingRing&) = delete;
  LiburingRing& operator=(const LiburingRing&) = delete;

  io_uring_sqe* get_sqe() override;
  int submit_and_wait(unsigned wait_nr) override;
  int wait_cqe() override;
  unsigned peek_batch(std::span<io_uring_cqe*> out) override;
  void cq_advance(unsigned n) override;
  unsigned sq_ready() override;

 private:
  LiburingRing() = default;
  io_uring ring_{};
};

}  // namespace nimbra::core::backing
