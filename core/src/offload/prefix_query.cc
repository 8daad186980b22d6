// The prefix query with prefetch: how many leading requested blocks the
// server holds now, with a background prefetch task for the rest.
#include <chrono>

#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"
#include "common/src/text/duration_text.h"
#include "core/src/offload/nimbo_engine.h"
#include "core/src/offload/prefetch_key.h"

namespace nimbra::core {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::storage::prefetch";

using Clock = std::chrono::steady_clock;

// Collects a task that has finished: its result, the failed-remote mark of a
// short RDMA result, and the fetched blocks into the cache.
asio::awaitable<PrefetchStatus> collect_finished(StorageEngine& storage, const std::string& task_key,
                                                 const std::string& req_id, PrefetchTaskEntry entry) {
  // A failed join is only logged: result then stays default-constructed and the query is still
  // answered as ready from it, not with an error.
  std::expected<PrefetchTaskResult, common::rt::JoinError> joined = co_await entry.task.join();
  PrefetchTaskResult result;
  if (joined) {
    result = std::move(*joined);
  } else {
    NIMBRA_WARN("Prefetch task failed for req_id={}: {}", common::clipped(req_id), joined.error().display_text());
  }
  // Counted over distinct blocks: a prefix that names a block twice has it
  // fetched once.
  if (result.tier == PrefetchTier::kRdma && result.distinct_delivered < result.distinct_asked) {
    // Marked under the scoped key, so the same request id in another namespace is not affected;
    // the log line shows the client's own id.
    storage.prefetch().mark_failed_remote(task_key);
    NIMBRA_INFO("RDMA prefetch returned fewer blocks than expected: req_id={} returned={} expected={}",
                common::clipped(req_id), result.distinct_delivered, result.distinct_asked);
  }
  // The reply below is built from result.ready, not read back from the cache, so it does not
  // depend on what the cache keeps.
  if (!result.fetched.empty()) storage.read_cache()->batch_insert(std::move(result.fetched));
  PrefetchReady ready;
  ready.blocks = std::move(result.ready);
  ready.missing = result.missing;
  co_return PrefetchStatus(std::move(ready));
}

// The cached prefix, and a prefetch task for the rest when a tier can serve it.
// The cache is scanned over the caller's hash bytes; keys are built only for
// the missing tail that a prefetch task takes.
PrefetchStatus scan_and_schedule(StorageEngine& storage, const std::string& namespace_,
                                 std::span<const BlockHashView> hashes, const std::string& task_key,
                                 const std::string& req_id, BlockLayoutRef layout) {
  const Clock::time_point start = Clock::now();
  ReadCache::Prefix prefix = storage.read_cache()->get_prefix_blocks(namespace_, hashes);
  const Clock::time_point scanned = Clock::now();
  const std::uint64_t total = hashes.size();
  // With four hashes of which the first three are cached, hit is 3, remaining is 1 and only
  // hashes[3] becomes a key below.
  const std::uint64_t hit = prefix.blocks.size();
  const std::uint64_t remaining = total - hit;

  // Stays false both when every block is held and when the scheduler starts no task; either way
  // the cached prefix is the final answer.
  bool running = false;
  Clock::duration key_building{};
  if (hit < total) {
    PrefetchTaskInput input;
    // Copied rather than moved, because the reply at the end still needs the blocks if no task
    // starts.
    input.ram_hits = prefix.blocks;
    // Must be the same key that the next query polls with, or the task would never be found again.
    input.req_id = task_key;
    input.client_req_id = req_id;
    input.namespace_ = namespace_;
    input.layout = std::move(layout);
    const Clock::time_point building = Clock::now();
    input.missing_keys.reserve(total - hit);
    for (std::size_t i = hit; i < total; ++i) {
      // The key owns its bytes: the hash views are only good until the caller's await ends, and
      // the task can outlive that.
      input.missing_keys.push_back(common::BlockKey{namespace_, BlockHash(hashes[i].begin(), hashes[i].end())});
    }
    key_building = Clock::now() - building;
    input.total = total;
    input.hit = hit;
    input.record_attribution = true;
    running = storage.prefetch().start_prefetch_task(std::move(input));
  }
  const Clock::time_point scheduled = Clock::now();
  const std::string key_build = common::format_duration(key_building);
  const std::string cache_scan = common::format_duration(scanned - start);
  // Key building falls between the two time points, so it is taken out: scanned at 2 ms, 1 ms of
  // keys and scheduled at 5 ms leave 2 ms.
  const std::string task_schedule = common::format_duration(scheduled - scanned - key_building);
  const std::string elapsed = common::format_duration(scheduled - start);

  if (running) {
    NIMBRA_INFO(
        "Prefetch scheduling timing: req_id={} total_keys={} hit={} remaining={} key_build={} cache_scan={} "
        "task_schedule={} total={}",
        common::clipped(req_id), total, hit, remaining, key_build, cache_scan, task_schedule, elapsed);
    // The hits found so far went to the task and are not reported; the caller has to ask again
    // with the same namespace and request id.
    return PrefetchLoading{};
  }
  // Recorded here only when no task took over; a started one was handed record_attribution
  // instead.
  prefetch::record_tier_attribution(total, hit, 0, PrefetchTier::kNone, true, storage.metrics());
  NIMBRA_INFO(
      "Prefetch local-hit timing: req_id={} total_keys={} hit={} missing={} key_build={} cache_scan={} "
      "task_schedule={} total={}",
      common::clipped(req_id), total, hit, remaining, key_build, cache_scan, task_schedule, elapsed);
  PrefetchReady ready;
  ready.blocks = std::move(prefix.blocks);
  ready.missing = remaining;
  return ready;
}

}  // namespace

asio::awaitable<std::expected<PrefetchStatus, EngineError>> NimboEngine::count_prefix_hit_blocks_with_prefetch(
    std::string namespace_, std::vector<BlockHash> hashes, std::string req_id, BlockLayoutRef layout) {
  // The views point into hashes, which lives in this coroutine's frame. Awaiting the overload
  // here, instead of returning its awaitable, keeps both alive until it ends.
  const std::vector<BlockHashView> views(hashes.begin(), hashes.end());
  co_return co_await count_prefix_hit_blocks_with_prefetch(std::move(namespace_), std::span<const BlockHashView>(views),
                                                           std::move(req_id), std::move(layout));
}

// One poll decides the path: a finished task is collected, no task means a cache scan, and a
// running one leaves the status at loading. A finished task answers for the hashes it was started
// with; those of this call are not looked at.
asio::awaitable<std::expected<PrefetchStatus, EngineError>> NimboEngine::count_prefix_hit_blocks_with_prefetch(
    std::string namespace_, std::span<const BlockHashView> hashes, std::string req_id, BlockLayoutRef layout) {
  StorageEngine& storage = *storage_;
  const std::string task_key = offload::prefetch_task_key(namespace_, req_id);
  std::optional<PrefetchTaskEntry> finished;
  const PrefetchScheduler::Poll poll = storage.prefetch().poll(task_key, finished);

  PrefetchStatus status = PrefetchLoading{};
  if (poll == PrefetchScheduler::Poll::kFinished) {
    // Relies on poll having filled finished whenever it reports kFinished.
    PrefetchTaskEntry entry = std::move(*finished);
    status = co_await collect_finished(storage, task_key, req_id, std::move(entry));
  } else if (poll == PrefetchScheduler::Poll::kNone) {
    status = scan_and_schedule(storage, namespace_, hashes, task_key, req_id, std::move(layout));
  }

  // Loading replies are not counted, so repeated polling does not inflate the metrics: two loading
  // replies, then a ready one with 2 hits and 1 missing, add 2 and 1.
  if (const auto* ready = std::get_if<PrefetchReady>(&status)) {
    storage.metrics().cache_block_hits.add(ready->hit());
    if (ready->missing > 0) storage.metrics().cache_block_misses.add(ready->missing);
  }
  co_return status;
}

}  // namespace nimbra::core
