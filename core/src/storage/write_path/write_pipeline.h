// WritePipeline: the sending side of the insert worker's queue, and the
// worker thread "nimbra-insert" behind it.
//
// start() spawns the thread (detached, never joined); it ends when the last
// copy of the pipeline is gone and the queue is drained, and says so through
// health() (InsertWorkerHealth::wait_exited). Sending never blocks
// (the queue is unbounded). A save must never vanish silently behind a worker
// that cannot take it: send_raw_insert fails with a text, so that the save
// path reports the failure, when the worker has ended (a broken invariant
// stopped it) or has been stuck on one command for longer than kStallLimit
// (a publisher that blocked against its contract); the batch's pinned memory
// returns to the pools at once.
//
// Thread safety: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/src/error/result.h"
#include "core/src/storage/write_path/insert_worker.h"

namespace nimbra::core {

class WritePipeline {
 public:
  static constexpr std::string_view kThreadName = "nimbra-insert";
  static constexpr std::chrono::seconds kStallLimit{60};
  using NowFn = std::function<InflightBlock::Clock::time_point()>;

  // Fails with "failed to spawn insert worker thread". The pipeline and the
  // worker share deps.now and a health record (made here when absent).
  [[nodiscard]] static common::TextResult<std::shared_ptr<WritePipeline>> start(InsertDeps deps);
  // Over an existing queue whose receiver someone else runs (tests).
  explicit WritePipeline(common::rt::mpsc::UnboundedSender<InsertWorkerCommand> sender,
                         std::shared_ptr<InsertWorkerHealth> health = nullptr, NowFn now = nullptr);

  // Queues the batch. Errors: "insert worker is not running; save batch
  // dropped" when the worker has ended; "insert worker stalled for {}s; save
  // batch dropped" when it has been busy with one command beyond the limit.
  [[nodiscard]] common::TextStatus send_raw_insert(RawSaveBatch batch) const;

  // Asks the worker to drop partial blocks older than `max_age` and waits for
  // the number removed; 0 when the worker has ended or drops the question.
  [[nodiscard]] asio::awaitable<std::uint64_t> gc_stale_inflight(std::chrono::nanoseconds max_age) const;
  // The same for OS threads (not on a runtime worker thread).
  std::uint64_t gc_stale_inflight_blocking(std::chrono::nanoseconds max_age) const;

  bool worker_running() const { return !sender_.is_closed(); }
  // The worker's busy/idle and exit signals (null for a pipeline made
  // without one).
  const std::shared_ptr<InsertWorkerHealth>& health() const { return health_; }

 private:
  common::rt::mpsc::UnboundedSender<InsertWorkerCommand> sender_;
  std::shared_ptr<InsertWorkerHealth> health_;
  NowFn now_;
};

}  // namespace nimbra::core
