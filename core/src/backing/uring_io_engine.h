// UringIoEngine: vectored direct-I/O reads and writes on the SSD cache files.
//
// Sixteen OS threads "nimbra-uring-{0..15}", each owning one io_uring
// instance of 128 entries and fed by its own request queue of 256; file
// number i is served by thread i mod 16, so all requests for one file reach
// its ring in hand-off order. Requests are checked against the direct-I/O
// rules (offset, buffer addresses and lengths multiples of 512) before they
// are queued. The ring threads block every asynchronous signal.
//
// Ownership: the engine is shared (std::shared_ptr) by the backing store, its
// pipelines and every operation that hands a request off. Built with
// new_multi_owning it owns the file descriptors and closes them after its
// threads have ended, so no descriptor is closed (and its number reused)
// while a request on it may still be in flight. Destroying it closes the sixteen queues and joins the
// threads in order; a thread answers everything it accepted first (asking the
// kernel to cancel what is still in flight) and never releases a request
// before the kernel is done with it. The caller's buffers must stay alive
// until the reply has arrived.
//
// Thread safety: every method may be called from any thread. The hand-off
// blocks only while the target thread's queue holds 256 requests.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "common/src/fd/unique_fd.h"
#include "common/src/runtime/oneshot.h"
#include "core/src/backing/uring_error.h"
#include "core/src/backing/uring_request.h"

namespace nimbra::core::backing {

class UringRequestQueue;
class UringRing;

class UringIoEngine {
 public:
  static constexpr unsigned kThreads = 16;
  static constexpr unsigned kRingEntries = 128;
  static constexpr unsigned kQueueDepth = 256;

  // Builds the ring of thread `index` (a seam for fault injection).
  using RingFactory =
      std::function<std::expected<std::unique_ptr<UringRing>, IoError>(unsigned index, unsigned entries)>;

  // Starts the sixteen threads over `fds` (indexed by file number). An empty
  // list fails with "at least one fd is required"; a ring or thread that
  // cannot be set up fails with its operating-system error (threads already
  // started are stopped again).
  [[nodiscard]] static std::expected<std::shared_ptr<UringIoEngine>, IoError> new_multi(
      std::vector<int> fds);
  [[nodiscard]] static std::expected<std::shared_ptr<UringIoEngine>, IoError> new_multi(
      std::vector<int> fds, const RingFactory& make_ring);
  // The same, taking the descriptors over (closed on failure too).
  [[nodiscard]] static std::expected<std::shared_ptr<UringIoEngine>, IoError> new_multi_owning(
      std::vector<common::UniqueFd> fds);

  ~UringIoEngine();
  UringIoEngine(const UringIoEngine&) = delete;
  UringIoEngine& operator=(const UringIoEngine&) = delete;

  // Hands off one vectored read/write of file `file` at byte `offset`.
  // `reply` gets the byte count or the error once the kernel has completed
  // the request; it is destroyed unanswered when the request is dropped (its
  // thread ended). Refusals (empty list, misalignment, unknown file, thread
  // gone) come back at once and `reply` is destroyed unanswered.
  [[nodiscard]] std::expected<void, IoError> readv_at(std::uint32_t file, std::span<const iovec> iovecs,
                                                      std::uint64_t offset, IoCallback reply) const;
  [[nodiscard]] std::expected<void, IoError> writev_at(std::uint32_t file, std::span<const iovec> iovecs,
                                                       std::uint64_t offset, IoCallback reply) const;

  // The same with a one-shot receiver of the result; the receiver reports
  // closed when the request was dropped unanswered.
  using Receiver = common::rt::oneshot::Receiver<IoResult>;
  [[nodiscard]] std::expected<Receiver, IoError> readv_at_async(std::uint32_t file,
                                                                std::span<const iovec> iovecs,
                                                                std::uint64_t offset) const;
  [[nodiscard]] std::expected<Receiver, IoError> writev_at_async(std::uint32_t file,
                                                                 std::span<const iovec> iovecs,
                                                                 std::uint64_t offset) const;

  std::size_t file_count() const { return fds_.size(); }

  // The exit signal of ring thread `index` (< kThreads): set as the thread's
  // last act, after its queue is closed, so every hand-off to it fails from
  // then on. A thread ends when the engine goes or when its ring fails for
  // good. wait_thread_exited blocks until then.
  [[nodiscard]] bool thread_exited(unsigned index) const;
  void wait_thread_exited(unsigned index) const;

 private:
  UringIoEngine(std::vector<int> fds, std::vector<common::UniqueFd> owned)
      : owned_fds_(std::move(owned)), fds_(std::move(fds)) {}
  [[nodiscard]] static std::expected<std::shared_ptr<UringIoEngine>, IoError> create(
      std::vector<int> fds, std::vector<common::UniqueFd> owned, const RingFactory& make_ring);

  [[nodiscard]] std::expected<void, IoError> submit(IoOp op, std::uint32_t file,
                                                    std::span<const iovec> iovecs, std::uint64_t offset,
                                                    IoCallback reply) const;
  [[nodiscard]] std::expected<Receiver, IoError> submit_async(IoOp op, std::uint32_t file,
                                                              std::span<const iovec> iovecs,
                                                              std::uint64_t offset) const;

  // Declared first: closed last, after the threads are joined.
  std::vector<common::UniqueFd> owned_fds_;
  const std::vector<int> fds_;
  std::vector<std::shared_ptr<UringRequestQueue>> senders_;  // thread order
  std::vector<std::thread> threads_;                         // thread order
  // Shared with the threads, which may outlive the engine when the last
  // holder lets go inside a reply on a ring thread.
  std::shared_ptr<std::array<std::atomic<bool>, kThreads>> exited_ =
      std::make_shared<std::array<std::atomic<bool>, kThreads>>();
};

// The direct-I/O checks of one request, in order: a non-empty list, the
// offset, then each buffer's address and length. Exposed for tests.
[[nodiscard]] std::expected<void, IoError> check_direct_io(IoOp op, std::span<const iovec> iovecs,
                                                           std::uint64_t offset);

}  // namespace nimbra::core::backing
