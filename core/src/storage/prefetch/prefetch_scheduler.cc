/*
 * Runs background fetches for blocks missing from RAM and turns what a tier delivered into an
 * ordered result. start_prefetch_task spawns run_prefetch_task and records its handle; the
 * coroutine tries the remote tier, then SSD, and otherwise returns the RAM hits alone. The result
 * stays with the recorded entry until poll hands it over or remove_stale drops it. SSD reads draw
 * on a block budget in PrefetchState that is reserved before the read is submitted and given back
 * once it has answered.
 */
#include "core/src/storage/prefetch/prefetch_scheduler.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/src/logging/logging.h"
#include "common/src/sync/mutex.h"
#include "common/src/text/client_text.h"
#include "core/src/metrics/tier_attributes.h"

namespace nimbra::core {

// A finished entry is moved out and erased in the same critical section, so just one caller
// receives the result, and a later start for this id may spawn a new task. In the other two
// outcomes `finished` is left untouched.
PrefetchPoll PrefetchState::poll(const std::string& req_id, std::optional<PrefetchTaskEntry>& finished) {
  common::MutexLock lock(mu_);
  const auto it = tasks_.find(req_id);
  if (it == tasks_.end()) return PrefetchPoll::kNone;
  if (!it->second.task.is_finished()) return PrefetchPoll::kRunning;
  finished = std::move(it->second);
  tasks_.erase(it);
  return PrefetchPoll::kFinished;
}

void PrefetchState::mark_failed_remote(const std::string& req_id, PrefetchClock::time_point at) {
  common::MutexLock lock(mu_);
  // Marking an id again renews its time, so the mark then lives for a full maximum age from the
  // latest failure.
  failed_remote_.insert_or_assign(req_id, at);
}

std::pair<std::vector<PrefetchTaskEntry>, std::uint64_t> PrefetchState::remove_stale(
    const std::function<PrefetchClock::time_point()>& now_fn, std::chrono::nanoseconds task_max_age,
    std::chrono::nanoseconds failed_remote_max_age) {
  std::vector<PrefetchTaskEntry> dropped;
  std::uint64_t marks = 0;
  common::MutexLock lock(mu_);
  const auto now = now_fn();
  auto old_enough = [&](PrefetchClock::time_point t, std::chrono::nanoseconds age) {
    // An age equal to the limit already counts as old: with a limit of 10 s, an entry from second
    // 5 goes at second 15. A time later than now is never old.
    return now >= t && now - t >= age;
  };
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (old_enough(it->second.started, task_max_age)) {
      dropped.push_back(std::move(it->second));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = failed_remote_.begin(); it != failed_remote_.end();) {
    if (old_enough(it->second, failed_remote_max_age)) {
      it = failed_remote_.erase(it);
      ++marks;
    } else {
      ++it;
    }
  }
  return {std::move(dropped), marks};
}

// Grants what fits and counts the rest as backpressure: with a limit of 100, 90 in use and 30
// wanted, it grants 10 and counts 20. The early return at or above the limit also keeps the
// unsigned subtraction below from wrapping. Each grant must be matched by one release of the same
// amount.
std::optional<std::uint64_t> PrefetchState::reserve(std::uint64_t max_prefetch_blocks, std::uint64_t wanted,
                                                    const metrics::CoreMetrics& metrics) {
  common::MutexLock lock(mu_);
  if (prefetching_blocks_ >= max_prefetch_blocks) {
    metrics.ssd_prefetch_backpressure_blocks.add(wanted);
    return std::nullopt;
  }
  const std::uint64_t available = max_prefetch_blocks - prefetching_blocks_;
  const std::uint64_t granted = std::min(available, wanted);
  if (available < wanted) metrics.ssd_prefetch_backpressure_blocks.add(wanted - available);
  prefetching_blocks_ += granted;
  return granted;
}

void PrefetchState::release(std::uint64_t granted) {
  common::MutexLock lock(mu_);
  // Capped at what is outstanding, so the unsigned counter stops at 0: releasing 8 with 5 in use
  // leaves 0.
  prefetching_blocks_ -= std::min(prefetching_blocks_, granted);
}

std::size_t PrefetchState::task_count() const {
  common::MutexLock lock(mu_);
  return tasks_.size();
}

std::uint64_t PrefetchState::prefetching_blocks() const {
  common::MutexLock lock(mu_);
  return prefetching_blocks_;
}

void PrefetchState::set_prefetching_blocks(std::uint64_t blocks) {
  common::MutexLock lock(mu_);
  prefetching_blocks_ = blocks;
}

// The pointer outlives the lock. Other insertions do not move the element of an unordered_map, but
// poll or remove_stale erasing this entry leaves the pointer dangling.
const PrefetchTaskEntry* PrefetchState::task_entry(const std::string& req_id) const {
  common::MutexLock lock(mu_);
  const auto it = tasks_.find(req_id);
  return it == tasks_.end() ? nullptr : &it->second;
}

void SsdPrefetchReservation::release() {
  // A null state_ means there is nothing left to give back. That makes an explicit release
  // followed by the destructor count once, and lets a moved-from reservation be destroyed without
  // effect.
  if (!state_) return;
  state_->release(granted_);
  state_.reset();
}

asio::awaitable<std::optional<RdmaFetch::Fetched>> RdmaFetch::try_fetch_prefix(
    std::string req_id, std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes,
    BlockLayoutRef layout) const {
  constexpr std::string_view kLogTarget = "nimbra_core::backing::rdma_fetch";
  // Both arguments are passed as copies because the fetch below needs them again.
  auto reply = co_await source_->query_prefix(namespace_, hashes);
  if (!reply) {
    NIMBRA_WARN("MetaServer query failed for remote fetch: {}", common::clipped(reply.error()));
    co_return std::nullopt;
  }
  const NodePrefix* best = nullptr;
  for (const NodePrefix& entry : *reply) {
    // This server's own entry is skipped, so it never picks itself as the peer to fetch from.
    if (entry.node == source_->node_name()) continue;
    if (best == nullptr || entry.prefix >= best->prefix) best = &entry;  // of equals, the later wins
  }
  // Covers an empty reply, a reply naming only this server, and peers that hold none of the
  // leading blocks.
  if (best == nullptr || best->prefix == 0) co_return std::nullopt;
  // Never ask for (or index) more than the hashes asked about.
  const std::uint64_t prefix = std::min<std::uint64_t>(best->prefix, hashes.size());
  NIMBRA_DEBUG("Remote prefix query: namespace={} best_node={} prefix={}/{}", common::clipped(namespace_),
               common::clipped(best->node), prefix, hashes.size());
  hashes.resize(prefix);
  std::string node = best->node;
  RemoteFetch fetched = co_await source_->fetch(std::move(node), std::move(req_id), std::move(namespace_),
                                                 std::move(hashes), std::move(layout));
  // The prefix returned is the length asked for, not the number of blocks read, so the caller can
  // tell a short fetch from a full one.
  co_return Fetched{std::move(fetched), prefix};
}

PrefetchScheduler::PrefetchScheduler(common::rt::Runtime& runtime, std::shared_ptr<SsdPrefetchStore> ssd,
                                     std::optional<RdmaFetch> remote, std::uint64_t max_prefetch_blocks,
                                     const metrics::CoreMetrics& metrics, NowFn now)
    : runtime_(runtime),
      state_(std::make_shared<PrefetchState>()),
      ssd_(std::move(ssd)),
      remote_(std::move(remote)),
      max_prefetch_blocks_(max_prefetch_blocks),
      metrics_(metrics),
      now_(std::move(now)) {}

bool PrefetchScheduler::start_prefetch_task(PrefetchTaskInput input) {
  if (input.missing_keys.empty()) return false;
  // Copied because the lambda moves `input` into the task, while start_once still needs the id
  // afterwards to record the entry.
  const std::string req_id = input.req_id;
  const bool have_remote = remote_.has_value() && input.layout != nullptr;
  return state_->start_once(req_id, have_remote, [&](bool remote_usable) -> std::optional<PrefetchTaskEntry> {
    if (!remote_usable && !ssd_) return std::nullopt;
    // The task shares ownership of the state and the stores, so it can finish and release its
    // reservation after its entry is gone. The metrics are passed as a plain pointer, so that
    // object must outlive the spawned tasks.
    PrefetchTaskDeps deps{state_, remote_usable ? remote_ : std::nullopt, ssd_, max_prefetch_blocks_, &metrics_};
    // Spawned under the lock: two queries of one request id never start two tasks.
    auto task = runtime_.spawn(prefetch::run_prefetch_task(std::move(input), std::move(deps)));
    return PrefetchTaskEntry{std::move(task), now_()};
  });
}

PrefetchScheduler::Poll PrefetchScheduler::poll(const std::string& req_id,
                                                std::optional<PrefetchTaskEntry>& finished) {
  return state_->poll(req_id, finished);
}

void PrefetchScheduler::mark_failed_remote(const std::string& req_id) {
  state_->mark_failed_remote(req_id, now_());
}

std::pair<std::uint64_t, std::uint64_t> PrefetchScheduler::gc_stale_entries(
    std::chrono::nanoseconds task_max_age, std::chrono::nanoseconds failed_remote_max_age) {
  // The dropped entries are detached here, after the lock is released.
  auto [dropped, marks] = state_->remove_stale(now_, task_max_age, failed_remote_max_age);
  return {dropped.size(), marks};
}

namespace prefetch {

std::optional<SsdPrefetchReservation> reserve_ssd_prefetch_slots(const std::shared_ptr<PrefetchState>& state,
                                                                  std::uint64_t max_prefetch_blocks,
                                                                  std::uint64_t wanted,
                                                                  const metrics::CoreMetrics& metrics) {
  const std::optional<std::uint64_t> granted = state->reserve(max_prefetch_blocks, wanted, metrics);
  if (!granted) return std::nullopt;
  return SsdPrefetchReservation(state, *granted);
}

// `ready` stops at the first gap, while the distinct counts look at all the keys. With one RAM
// hit, total 4, keys A, B, C and only A and C fetched, ready holds the hit and A, missing is 2,
// distinct_asked is 3 and distinct_delivered is 2. C is still handed on in `fetched`.
PrefetchTaskResult build_ready_result(std::vector<SealedBlockRef> ram_hits, std::uint64_t total, PrefetchTier tier,
                                      std::uint64_t loading, std::span<const common::BlockKey> keys,
                                      FetchedBlocks fetched) {
  std::unordered_map<common::BlockKey, SealedBlockRef> by_key;
  // Copies the block references, since `fetched` itself is moved into the result further down.
  for (const auto& [key, block] : fetched) by_key.insert_or_assign(key, block);  // the later pair wins
  PrefetchTaskResult result;
  result.ready = std::move(ram_hits);
  for (const auto& key : keys) {
    const auto it = by_key.find(key);
    if (it == by_key.end()) break;
    result.ready.push_back(it->second);
  }
  const std::unordered_set<common::BlockKey> asked(keys.begin(), keys.end());
  result.distinct_asked = asked.size();
  for (const auto& key : asked) result.distinct_delivered += by_key.contains(key) ? 1 : 0;
  result.fetched = std::move(fetched);
  result.loading = loading;
  result.missing = total > result.ready.size() ? total - result.ready.size() : 0;
  result.tier = tier;
  return result;
}

void record_tier_attribution(std::uint64_t total, std::uint64_t hit, std::uint64_t loading, PrefetchTier tier,
                             bool enabled, const metrics::CoreMetrics& metrics) {
  if (!enabled || total == 0) return;
  // The two caps make the counts add up to total exactly: with total 10, hit 4 and loading 8,
  // loading becomes 6 and miss 0. Without them the unsigned subtractions could wrap. For kNone,
  // loading is counted as a miss.
  hit = std::min(hit, total);
  loading = std::min(loading, total - hit);
  const auto& counter = metrics.cache_tier_block_requests;
  if (hit != 0) counter.add(hit, metrics::TIER_RAM);
  if (loading != 0 && tier == PrefetchTier::kRdma) counter.add(loading, metrics::TIER_RDMA);
  if (loading != 0 && tier == PrefetchTier::kSsd) counter.add(loading, metrics::TIER_SSD);
  const std::uint64_t miss = total - hit - (tier == PrefetchTier::kNone ? 0 : loading);
  if (miss != 0) counter.add(miss, metrics::TIER_MISS);
}

asio::awaitable<PrefetchTaskResult> run_prefetch_task(PrefetchTaskInput input, PrefetchTaskDeps deps) {
  const metrics::CoreMetrics& metrics = deps.metrics ? *deps.metrics : metrics::core_metrics();
  // A view into `input`, which lives in the coroutine frame. missing_keys must therefore not be
  // moved from or changed while the task runs.
  const std::span<const common::BlockKey> missing(input.missing_keys);

  if (deps.remote && input.layout) {
    std::vector<std::vector<std::uint8_t>> hashes;
    hashes.reserve(missing.size());
    for (const auto& key : missing) hashes.push_back(key.hash);
    std::string req_id = input.client_req_id.empty() ? input.req_id : input.client_req_id;
    auto remote =
        co_await deps.remote->try_fetch_prefix(std::move(req_id), input.namespace_, std::move(hashes), input.layout);
    // Any fetch that was attempted ends the task here, even one that read nothing; SSD is tried
    // only when no peer was asked.
    if (remote) {
      // Never above missing.size(), because try_fetch_prefix caps it at the number of hashes, one
      // per missing key. That keeps missing.first(asked) in range.
      const std::uint64_t asked = remote->prefix;
      record_tier_attribution(input.total, input.hit, asked, PrefetchTier::kRdma, input.record_attribution, metrics);
      PrefetchTaskResult result = build_ready_result(std::move(input.ram_hits), input.total, PrefetchTier::kRdma,
                                                     asked, missing.first(asked), std::move(remote->fetch.blocks));
      // Judged against what the fetch planned: a prefix longer than its byte
      // limit takes is not short for that.
      result.distinct_asked = std::min(result.distinct_asked, remote->fetch.planned);
      co_return result;
    }
  }

  if (deps.ssd) {
    const std::uint64_t committed = std::min<std::uint64_t>(deps.ssd->committed_prefix_len(missing), missing.size());
    if (committed > 0) {
      // Reserved before anything is queued, so that tasks running at once stay within the shared
      // limit. If no budget is free, the task falls through to the result without a tier.
      auto reservation = reserve_ssd_prefetch_slots(deps.state, deps.max_prefetch_blocks, committed, metrics);
      if (reservation) {
        const std::uint64_t granted = reservation->granted();
        // Only the leading granted keys are submitted: with 30 committed and 10 granted, the first
        // 10 are read and the other 20 stay missing.
        auto [submitted, receiver] = deps.ssd->submit_prefix(
            std::vector<common::BlockKey>(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(granted)));
        // The store counts again when it queues, so this can be lower than the grant. The cap
        // keeps missing.first(count) in range.
        const std::uint64_t count = std::min<std::uint64_t>(submitted, granted);
        if (count > 0) {
          FetchedBlocks fetched;
          // A closed channel leaves `fetched` empty. The result is still reported as SSD with
          // `count` loading, but its ready list holds just the RAM hits.
          std::optional<FetchedBlocks> reply = co_await receiver.recv();
          if (reply) {
            fetched = std::move(*reply);
          } else {
            constexpr std::string_view kLogTarget = "nimbra_core::backing::ssd";
            NIMBRA_WARN("SSD prefetch completion channel closed");
          }
          record_tier_attribution(input.total, input.hit, count, PrefetchTier::kSsd, input.record_attribution,
                                  metrics);
          PrefetchTaskResult result = build_ready_result(std::move(input.ram_hits), input.total, PrefetchTier::kSsd,
                                                         count, missing.first(count), std::move(fetched));
          // The budget is held until the read has answered, not merely until it was queued. Should
          // an exception unwind the coroutine earlier, the destructor gives it back.
          reservation->release();
          co_return result;
        }
        reservation->release();
      }
    }
  }

  // No tier served the request, so everything beyond the RAM hits counts as a miss: total 10 with
  // 4 hits records 6.
  record_tier_attribution(input.total, input.hit, 0, PrefetchTier::kNone, input.record_attribution, metrics);
  co_return build_ready_result(std::move(input.ram_hits), input.total, PrefetchTier::kNone, 0, {}, {});
}

}  // namespace prefetch
}  // namespace nimbra::core
