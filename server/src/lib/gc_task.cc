/*
 * Runs the engine's garbage collection on a fixed schedule until shutdown. The loop waits for the
 * next tick or the signal, whichever comes first, and awaits each pass before scheduling another.
 */
#include "server/src/lib/gc_task.h"

#include <utility>

#include "common/src/logging/logging.h"
#include "common/src/runtime/time.h"
#include "core/src/offload/nimbo_engine.h"

namespace nimbra::server {
namespace {
constexpr std::string_view kLogTarget = "nimbra_server";
namespace rt = common::rt;
}  // namespace

asio::awaitable<GcPassCounts> run_gc_pass(std::shared_ptr<core::NimboEngine> engine, GcSettings settings) {
  GcPassCounts counts;
  const std::pair<std::uint64_t, std::uint64_t> inflight =
      co_await engine->gc_stale_inflight(settings.inflight_max_age, settings.failed_remote_max_age);
  // Both halves have the same type, so only their order tells blocks from failed-remote marks.
  const std::uint64_t cleaned = inflight.first;
  const std::uint64_t cleared = inflight.second;
  counts.cleaned_blocks = cleaned;
  counts.cleared_failed_remote = cleared;
  if (cleaned > 0) NIMBRA_INFO("Inflight GC: cleaned {} stale blocks", cleaned);
  if (cleared > 0) NIMBRA_INFO("Inflight GC: cleared {} stale failed_remote entries", cleared);
  counts.expired_transfer_locks = engine->gc_expired_transfer_locks();
  if (counts.expired_transfer_locks > 0) {
    NIMBRA_WARN("Transfer lock GC: expired {} stale sessions", counts.expired_transfer_locks);
  }
  co_return counts;
}

asio::awaitable<void> background_gc_loop(rt::ShutdownSignal shutdown, std::shared_ptr<core::NimboEngine> engine,
                                         GcSettings settings) {
  // Tick schedule: the first at once, then every interval after the first;
  // ticks that fell due during a long pass follow back to back.
  rt::Clock::time_point next = rt::Clock::now();
  for (;;) {
    auto woken = co_await rt::timeout_at(next, shutdown.wait());
    // A value means the signal arrived before the tick; is_triggered() also catches one that
    // coincides with the timeout.
    if (woken.has_value() || shutdown.is_triggered()) break;
    co_await run_gc_pass(engine, settings);
    // Advances from the planned tick, not from now: with 60 s and a first pass of 150 s, the ticks
    // at 60 and 120 run immediately and the next waits for 180.
    next += std::chrono::duration_cast<rt::Clock::duration>(settings.interval);
  }
  NIMBRA_INFO("Background GC task shutting down");
}

}  // namespace nimbra::server
