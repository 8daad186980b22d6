/*
 * Runs vectored direct-I/O reads and writes on a fixed set of threads, each with its own ring and
 * its own request queue. A request is checked on the calling thread, packed with its reply into a
 * context and pushed to the queue its file index selects; the read and write calls, awaited or
 * not, all go through submit. A refused request returns an error, and its reply is destroyed
 * without being called. Creation builds queue, ring and thread in turn, and destruction closes the
 * queues before joining the threads.
 */
#include "core/src/backing/uring_io_engine.h"

#include <pthread.h>
#include <signal.h>

#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "core/src/backing/direct_io.h"
#include "core/src/backing/uring_request_queue.h"
#include "core/src/backing/uring_ring.h"
#include "core/src/backing/uring_shard.h"

namespace nimbra::core::backing {

namespace {

constexpr std::string_view kLogTarget = "nimbra_core::backing::uring";

// Every signal but those the CPU raises synchronously in the faulting thread.
sigset_t asynchronous_signals() {
  sigset_t set;
  sigfillset(&set);
  // Left deliverable: on Linux a fault whose signal is blocked kills the process without running
  // its handler.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, sig);
  return set;
}

// Starts a ring thread. The asynchronous signals are blocked around the
// creation so the thread inherits the mask from its first instruction.
std::expected<std::thread, IoError> start_ring_thread(unsigned index, std::unique_ptr<UringShard> shard,
                                                      std::shared_ptr<UringRequestQueue> queue,
                                                      std::shared_ptr<std::atomic<bool>> exited) {
  const sigset_t blocked = asynchronous_signals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::expected<std::thread, IoError> started = std::unexpected(IoError::other("thread not started"));
  try {
    started = std::thread([index, shard = std::move(shard), queue = std::move(queue),
                           exited = std::move(exited)]() mutable {
      // Linux allows 15 characters in a thread name; the prefix takes 13, so an index of up to two
      // digits fits.
      const std::string name = fmt::format("nimbra-uring-{}", index);
      pthread_setname_np(pthread_self(), name.c_str());
      // An exception leaving a thread function ends the process; a std::exception caught here is
      // logged and the cleanup below still runs.
      try {
        shard->run();
      } catch (const std::exception& e) {
        NIMBRA_ERROR("io_uring shard failed: {}", e.what());
      }
      queue->close_receiver();  // later hand-offs fail; queued requests are dropped
      queue.reset();
      shard.reset();
      // Set last, so whoever sees the flag knows this thread has already let go of its queue and
      // shard.
      exited->store(true);
      exited->notify_all();
    });
  } catch (const std::system_error& e) {
    started = std::unexpected(IoError::os(e.code().value()));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

}  // namespace

// Reports the first violation found: no iovecs, then the offset, then each iovec's address and
// length. An offset of 100 is refused and shown in hexadecimal, as 0x64. An iovec of length zero
// passes if its address is aligned, since zero is a multiple of the alignment.
std::expected<void, IoError> check_direct_io(IoOp op, std::span<const iovec> iovecs, std::uint64_t offset) {
  if (iovecs.empty()) {
    return std::unexpected(IoError::invalid_input(fmt::format("{} requires at least one iovec", op_name(op))));
  }
  auto misaligned = [](std::string_view what, std::uint64_t value) {
    return std::unexpected(IoError::invalid_input(
        fmt::format("O_DIRECT {} {:#x} is not {}-byte aligned", what, value, kDirectIoAlignment)));
  };
  if (offset % kDirectIoAlignment != 0) return misaligned("offset", offset);
  for (const iovec& v : iovecs) {
    const auto address = reinterpret_cast<std::uintptr_t>(v.iov_base);
    if (address % kDirectIoAlignment != 0) return misaligned("buffer address", address);
    if (v.iov_len % kDirectIoAlignment != 0) return misaligned("iovec length", v.iov_len);
  }
  return {};
}

namespace {
std::expected<std::unique_ptr<UringRing>, IoError> liburing_ring(unsigned, unsigned entries) {
  auto ring = LiburingRing::create(entries);
  if (!ring) return std::unexpected(ring.error());
  return std::unique_ptr<UringRing>(std::move(*ring));
}
}  // namespace

// The descriptors are borrowed: the caller keeps them open for as long as the engine may use them.
std::expected<std::shared_ptr<UringIoEngine>, IoError> UringIoEngine::new_multi(std::vector<int> fds) {
  return create(std::move(fds), {}, liburing_ring);
}

std::expected<std::shared_ptr<UringIoEngine>, IoError> UringIoEngine::new_multi(
    std::vector<int> fds, const RingFactory& make_ring) {
  return create(std::move(fds), {}, make_ring);
}

std::expected<std::shared_ptr<UringIoEngine>, IoError> UringIoEngine::new_multi_owning(
    std::vector<common::UniqueFd> fds) {
  std::vector<int> raw;
  raw.reserve(fds.size());
  for (const common::UniqueFd& fd : fds) raw.push_back(fd.get());
  return create(std::move(raw), std::move(fds), liburing_ring);
}

std::expected<std::shared_ptr<UringIoEngine>, IoError> UringIoEngine::create(
    std::vector<int> fds, std::vector<common::UniqueFd> owned, const RingFactory& make_ring) {
  if (fds.empty()) return std::unexpected(IoError::invalid_input("at least one fd is required"));
  // On any failure below, destroying `engine` stops the threads already
  // started and closes the descriptors it owns.
  std::shared_ptr<UringIoEngine> engine(new UringIoEngine(std::move(fds), std::move(owned)));
  // With room reserved, storing a started thread needs no allocation that could throw; a joinable
  // std::thread destroyed while unwinding would terminate the process.
  engine->senders_.reserve(kThreads);
  engine->threads_.reserve(kThreads);
  for (unsigned k = 0; k < kThreads; ++k) {
    auto created = UringRequestQueue::create(kQueueDepth);
    if (!created) return std::unexpected(created.error());
    std::shared_ptr<UringRequestQueue> queue = std::move(*created);
    auto ring = make_ring(k, kRingEntries);
    if (!ring) return std::unexpected(ring.error());
    auto shard = std::make_unique<UringShard>(queue, std::move(*ring), kRingEntries);
    // Stored before the thread starts, so after a failed start `senders_` is one longer than
    // `threads_`; the destructor walks the two lists separately.
    engine->senders_.push_back(queue);
    // Aliases one flag of the shared array, keeping the whole array alive.
    std::shared_ptr<std::atomic<bool>> exited(engine->exited_, &(*engine->exited_)[k]);
    auto thread = start_ring_thread(k, std::move(shard), std::move(queue), std::move(exited));
    if (!thread) return std::unexpected(thread.error());
    // Named here too, so the name is in place when new_multi returns.
    pthread_setname_np(thread->native_handle(), fmt::format("nimbra-uring-{}", k).c_str());
    engine->threads_.push_back(std::move(*thread));
  }
  return engine;
}

UringIoEngine::~UringIoEngine() {
  // Every queue is closed before the first join, so the threads can wind down side by side.
  for (const auto& queue : senders_) queue->close_senders();
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    // The last holder may let go inside a reply on a ring thread itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      // Joining itself would throw; the detached thread goes on with the queue, shard and flag
      // that its own lambda holds.
      thread.detach();
    } else {
      thread.join();
    }
  }
}

bool UringIoEngine::thread_exited(unsigned index) const { return (*exited_).at(index).load(); }

// Blocks while the flag is false and returns at once if the thread has already ended. An index out
// of range throws from at().
void UringIoEngine::wait_thread_exited(unsigned index) const { (*exited_).at(index).wait(false); }

std::expected<void, IoError> UringIoEngine::submit(IoOp op, std::uint32_t file, std::span<const iovec> iovecs,
                                                   std::uint64_t offset, IoCallback reply) const {
  if (auto checked = check_direct_io(op, iovecs, offset); !checked) return checked;
  auto ctx = std::make_unique<IoCtx>();
  ctx->op = op;
  ctx->offset = offset;
  // The iovec array is copied, so the caller's may go away on return. The memory it points at is
  // not, and must stay valid until the reply.
  ctx->iovecs.assign(iovecs.begin(), iovecs.end());
  ctx->reply = std::move(reply);
  if (file >= fds_.size()) {
    return std::unexpected(IoError::invalid_input(fmt::format("invalid SSD shard id {}", file)));
  }
  ctx->fd = fds_[file];
  // One file always maps to the same queue; with two threads, files 0 and 2 would share the first.
  if (auto pushed = senders_[file % kThreads]->push(std::move(ctx)); !pushed) {
    return std::unexpected(IoError::broken_pipe(
        fmt::format("io_uring {} send failed: {}", op_name(op),
                    common::rt::display_text(common::rt::TrySendErrorKind::kClosed))));
  }
  return {};
}

std::expected<void, IoError> UringIoEngine::readv_at(std::uint32_t file, std::span<const iovec> iovecs,
                                                     std::uint64_t offset, IoCallback reply) const {
  return submit(IoOp::kRead, file, iovecs, offset, std::move(reply));
}

std::expected<void, IoError> UringIoEngine::writev_at(std::uint32_t file, std::span<const iovec> iovecs,
                                                      std::uint64_t offset, IoCallback reply) const {
  return submit(IoOp::kWrite, file, iovecs, offset, std::move(reply));
}

std::expected<UringIoEngine::Receiver, IoError> UringIoEngine::submit_async(IoOp op, std::uint32_t file,
                                                                            std::span<const iovec> iovecs,
                                                                            std::uint64_t offset) const {
  auto [tx, rx] = common::rt::oneshot::channel<IoResult>();
  IoCallback reply = [tx = std::move(tx)](IoResult result) mutable {
    (void)std::move(tx).send(std::move(result));  // a requester that stopped waiting is fine
  };
  // On refusal the sender is destroyed unused and the error is returned directly, so no receiver
  // is handed out.
  if (auto sent = submit(op, file, iovecs, offset, std::move(reply)); !sent) {
    return std::unexpected(std::move(sent).error());
  }
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(rx);
}

std::expected<UringIoEngine::Receiver, IoError> UringIoEngine::readv_at_async(
    std::uint32_t file, std::span<const iovec> iovecs, std::uint64_t offset) const {
  return submit_async(IoOp::kRead, file, iovecs, offset);
}

std::expected<UringIoEngine::Receiver, IoError> UringIoEngine::writev_at_async(
    std::uint32_t file, std::span<const iovec> iovecs, std::uint64_t offset) const {
  return submit_async(IoOp::kWrite, file, iovecs, offset);
}

}  // namespace nimbra::core::backing
