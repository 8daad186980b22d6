/*
 * Turns saves and GC requests into commands on one unbounded queue, which a detached thread drains
 * through insert_worker_loop. Both ends share a health record: a save first reads from it how long
 * the current command has been running, while a GC request skips that check and can wait behind a
 * stuck command. Each GC request carries the sending half of a oneshot channel, and its caller
 * waits on the other half for the count.
 */
#include "core/src/storage/write_path/write_pipeline.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace nimbra::core {

WritePipeline::WritePipeline(common::rt::mpsc::UnboundedSender<InsertWorkerCommand> sender,
                             std::shared_ptr<InsertWorkerHealth> health, NowFn now)
    : sender_(std::move(sender)), health_(std::move(health)), now_(now ? std::move(now) : NowFn(&InflightBlock::Clock::now)) {}

common::TextResult<std::shared_ptr<WritePipeline>> WritePipeline::start(InsertDeps deps) {
  auto [sender, receiver] = common::rt::mpsc::unbounded_channel<InsertWorkerCommand>();
  if (!deps.now) deps.now = &InflightBlock::Clock::now;
  if (!deps.health) deps.health = std::make_shared<InsertWorkerHealth>();
  // Copied before the lambda's capture moves deps away. The stall check subtracts the worker's
  // busy timestamp from this clock's reading, so both ends need the same clock and record.
  auto health = deps.health;
  auto now = deps.now;
  try {
    std::thread worker([receiver = std::move(receiver), deps = std::move(deps)]() mutable {
      ::pthread_setname_np(::pthread_self(), std::string(kThreadName).c_str());
      write_path::insert_worker_loop(std::move(receiver), std::move(deps));
    });
    worker.detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn insert worker thread"));
  }
  return std::make_shared<WritePipeline>(std::move(sender), std::move(health), std::move(now));
}

common::TextStatus WritePipeline::send_raw_insert(RawSaveBatch batch) const {
  if (health_) {
    const std::int64_t since = health_->busy_since_ns.load(std::memory_order_relaxed);
    if (since != InsertWorkerHealth::kIdle) {
      const std::chrono::nanoseconds busy(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count() - since);
      // Strictly greater: busy since 10 s, a save at 70 s still passes, and one at 71 s fails with
      // "stalled for 61s". Fractions are cut, so 60.5 s prints as 60s.
      if (busy > kStallLimit) {
        return std::unexpected(fmt::format("insert worker stalled for {}s; save batch dropped",
                                           std::chrono::duration_cast<std::chrono::seconds>(busy).count()));
      }
    }
  }
  if (!sender_.send(InsertCommand{std::move(batch)})) {
    return std::unexpected(std::string("insert worker is not running; save batch dropped"));
  }
  return {};
}

asio::awaitable<std::uint64_t> WritePipeline::gc_stale_inflight(std::chrono::nanoseconds max_age) const {
  auto [reply, answer] = common::rt::oneshot::channel<std::uint64_t>();
  if (!sender_.send(GcCommand{max_age, std::move(reply)})) co_return 0;
  const std::optional<std::uint64_t> cleaned = co_await answer.recv();
  // No value means the reply half was dropped unanswered; callers cannot tell this 0 from "nothing
  // was stale".
  co_return cleaned.value_or(0);
}

std::uint64_t WritePipeline::gc_stale_inflight_blocking(std::chrono::nanoseconds max_age) const {
  auto [reply, answer] = common::rt::oneshot::channel<std::uint64_t>();
  if (!sender_.send(GcCommand{max_age, std::move(reply)})) return 0;
  return answer.recv_blocking().value_or(0);
}

}  // namespace nimbra::core
