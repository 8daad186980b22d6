#include "core/src/storage/prefetch/prefetch_scheduler.h"

#include <algorithm>

#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"
#include "core/src/metrics/tier_attributes.h"

namespace nimbra::core {

std::optional<PrefetchTaskEntry> PrefetchState::remove_entry(const std::string& req_id) {
  const auto it = tasks.find(req_id);
  if (it == tasks.end()) return std::nullopt;
  PrefetchTaskEntry entry = std::move(it->second);
  tasks.erase(it);
  return entry;
}

void SsdPrefetchReservation::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->prefetching_blocks -= std::min(state_->prefetching_blocks, granted_);
  }
  state_.reset();
}

asio::awaitable<std::optional<std::pair<FetchedBlocks, std::uint64_t>>> RdmaFetch::try_fetch_prefix(
    std::string req_id, std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes) const {
  constexpr std::string_view kLogTarget = "nimbra_core::backing::rdma_fetch";
  auto reply = co_await source_->query_prefix(namespace_, hashes);
  if (!reply) {
    NIMBRA_WARN("MetaServer query failed for remote fetch: {}", reply.error());
    co_return std::nullopt;
  }
  const NodePrefix* best = nullptr;
  for (const NodePrefix& entry : *reply) {
    if (entry.node == source_->node_name()) continue;
    if (best == nullptr || entry.prefix >= best->prefix) best = &entry;  // of equals, the later wins
  }
  if (best == nullptr || best->prefix == 0) co_return std::nullopt;
  // Never ask for (or index) more than the hashes asked about.
  const std::uint64_t prefix = std::min<std::uint64_t>(best->prefix, hashes.size());
  NIMBRA_DEBUG("Remote prefix query: namespace={} best_node={} prefix={}/{}", common::clipped(namespace_), best->node,
               prefix, hashes.size());
  hashes.resize(prefix);
  std::string node = best->node;
  FetchedBlocks fetched = co_await source_->fetch(std::move(node), std::move(req_id), std::move(namespace_),
                                                   std::move(hashes));
  co_return std::make_pair(std::move(fetched), prefix);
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
  std::lock_guard lock(state_->mu);
  if (state_->tasks.contains(input.req_id)) return true;
  const bool remote_usable = remote_.has_value() && !state_->failed_remote.contains(input.req_id);
  if (!remote_usable && !ssd_) return false;
  PrefetchTaskDeps deps{state_, remote_usable ? remote_ : std::nullopt, ssd_, max_prefetch_blocks_, &metrics_};
  std::string req_id = input.req_id;
  // Spawned under the lock: two queries of one request id never start two tasks.
  auto task = runtime_.spawn(prefetch::run_prefetch_task(std::move(input), std::move(deps)));
  state_->tasks.insert_or_assign(std::move(req_id), PrefetchTaskEntry{std::move(task), now_()});
  return true;
}

PrefetchScheduler::Poll PrefetchScheduler::poll(const std::string& req_id,
                                                std::optional<PrefetchTaskEntry>& finished) {
  std::lock_guard lock(state_->mu);
  const auto it = state_->tasks.find(req_id);
  if (it == state_->tasks.end()) return Poll::kNone;
  if (!it->second.task.is_finished()) return Poll::kRunning;
  finished = state_->remove_entry(req_id);
  return Poll::kFinished;
}

void PrefetchScheduler::mark_failed_remote(const std::string& req_id) {
  std::lock_guard lock(state_->mu);
  state_->failed_remote.insert_or_assign(req_id, now_());
}

std::pair<std::uint64_t, std::uint64_t> PrefetchScheduler::gc_stale_entries(
    std::chrono::nanoseconds task_max_age, std::chrono::nanoseconds failed_remote_max_age) {
  std::vector<PrefetchTaskEntry> dropped;  // detached after the lock is released
  std::uint64_t marks = 0;
  {
    std::lock_guard lock(state_->mu);
    const auto now = now_();
    auto old_enough = [&](PrefetchClock::time_point t, std::chrono::nanoseconds age) {
      return now >= t && now - t >= age;
    };
    for (auto it = state_->tasks.begin(); it != state_->tasks.end();) {
      if (old_enough(it->second.started, task_max_age)) {
        dropped.push_back(std::move(it->second));
        it = state_->tasks.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = state_->failed_remote.begin(); it != state_->failed_remote.end();) {
      if (old_enough(it->second, failed_remote_max_age)) {
        it = state_->failed_remote.erase(it);
        ++marks;
      } else {
        ++it;
      }
    }
  }
  return {dropped.size(), marks};
}

namespace prefetch {

std::optional<SsdPrefetchReservation> reserve_ssd_prefetch_slots(const std::shared_ptr<PrefetchState>& state,
                                                                  std::uint64_t max_prefetch_blocks,
                                                                  std::uint64_t wanted,
                                                                  const metrics::CoreMetrics& metrics) {
  std::lock_guard lock(state->mu);
  if (state->prefetching_blocks >= max_prefetch_blocks) {
    metrics.ssd_prefetch_backpressure_blocks.add(wanted);
    return std::nullopt;
  }
  const std::uint64_t available = max_prefetch_blocks - state->prefetching_blocks;
  const std::uint64_t granted = std::min(available, wanted);
  if (available < wanted) metrics.ssd_prefetch_backpressure_blocks.add(wanted - available);
  state->prefetching_blocks += granted;
  return SsdPrefetchReservation(state, granted);
}

PrefetchTaskResult build_ready_result(std::vector<SealedBlockRef> ram_hits, std::uint64_t total, PrefetchTier tier,
                                      std::uint64_t loading, std::span<const common::BlockKey> keys,
                                      FetchedBlocks fetched) {
  std::unordered_map<common::BlockKey, SealedBlockRef> by_key;
  for (const auto& [key, block] : fetched) by_key.insert_or_assign(key, block);  // the later pair wins
  PrefetchTaskResult result;
  result.ready = std::move(ram_hits);
  for (const auto& key : keys) {
    const auto it = by_key.find(key);
    if (it == by_key.end()) break;
    result.ready.push_back(it->second);
  }
  result.fetched = std::move(fetched);
  result.loading = loading;
  result.missing = total > result.ready.size() ? total - result.ready.size() : 0;
  result.tier = tier;
  return result;
}

void record_tier_attribution(std::uint64_t total, std::uint64_t hit, std::uint64_t loading, PrefetchTier tier,
                             bool enabled, const metrics::CoreMetrics& metrics) {
  if (!enabled || total == 0) return;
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
  const std::span<const common::BlockKey> missing(input.missing_keys);

  if (deps.remote) {
    std::vector<std::vector<std::uint8_t>> hashes;
    hashes.reserve(missing.size());
    for (const auto& key : missing) hashes.push_back(key.hash);
    std::string req_id = input.client_req_id.empty() ? input.req_id : input.client_req_id;
    auto remote = co_await deps.remote->try_fetch_prefix(std::move(req_id), input.namespace_, std::move(hashes));
    if (remote) {
      const std::uint64_t asked = remote->second;
      record_tier_attribution(input.total, input.hit, asked, PrefetchTier::kRdma, input.record_attribution, metrics);
      co_return build_ready_result(std::move(input.ram_hits), input.total, PrefetchTier::kRdma, asked,
                                   missing.first(asked), std::move(remote->first));
    }
  }

  if (deps.ssd) {
    const std::uint64_t committed = std::min<std::uint64_t>(deps.ssd->committed_prefix_len(missing), missing.size());
    if (committed > 0) {
      auto reservation = reserve_ssd_prefetch_slots(deps.state, deps.max_prefetch_blocks, committed, metrics);
      if (reservation) {
        const std::uint64_t granted = reservation->granted();
        auto [submitted, receiver] = deps.ssd->submit_prefix(
            std::vector<common::BlockKey>(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(granted)));
        const std::uint64_t count = std::min<std::uint64_t>(submitted, granted);
        if (count > 0) {
          FetchedBlocks fetched;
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
          reservation->release();
          co_return result;
        }
        reservation->release();
      }
    }
  }

  record_tier_attribution(input.total, input.hit, 0, PrefetchTier::kNone, input.record_attribution, metrics);
  co_return build_ready_result(std::move(input.ram_hits), input.total, PrefetchTier::kNone, 0, {}, {});
}

}  // namespace prefetch
}  // namespace nimbra::core
