/*
 * Allocates pinned memory, evicting cached blocks when the pools run short, and hands other
 * storage work to the transfer locks, the write pipeline and the prefetch scheduler. allocate()
 * alternates between the allocator and evict_toward(), which takes the least recent entries round
 * by round. Eviction and cleanup_memory_cache() both drop their entries through release_entries().
 * An evicted block may still be held elsewhere, so progress is read from the allocator and not
 * from the bytes evicted.
 */
#include "core/src/storage/storage_engine.h"

#include <string_view>

#include "common/src/logging/logging.h"
#include "common/src/text/byte_count.h"
#include "core/src/storage/ssd_tier_ports.h"

namespace nimbra::core {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::storage";
using common::numa::NumaNode;

// The keys of evicted entries, for one withdrawal at the MetaServer.
std::vector<common::BlockKey> keys_of(const std::vector<CacheEntry>& entries) {
  std::vector<common::BlockKey> keys;
  keys.reserve(entries.size());
  for (const auto& [key, block] : entries) keys.push_back(key);
  return keys;
}

}  // namespace

PinnedAllocationRef StorageEngine::allocate(std::uint64_t size, std::optional<NumaNode> numa) const {
  // An empty request gets null without an error log or a counted failure.
  if (size == 0) return nullptr;
  // Only the log of a failure still needs the caller's own numa, which tells no preference from a
  // named node.
  const NumaNode node = numa.value_or(NumaNode::UNKNOWN);
  // Per node, UNKNOWN and nodes without pools are served by no pool at all;
  // evicting cannot help them.
  if (!allocator_->serves_node(node)) {
    if (auto allocation = allocator_->allocate(size, node)) return allocation;
    return fail_allocation(size, node, numa, /*retry=*/false);
  }
  // Neither can it help a request larger than the node's largest pool could
  // hold when empty: fail before emptying the cache for nothing.
  const std::uint64_t ceiling = allocator_->max_allocation_for_node(node);
  for (;;) {
    if (auto allocation = allocator_->allocate(size, node)) return allocation;
    // The check follows one attempt, so an oversized request still reaches the allocator before it
    // fails.
    if (size > ceiling) {
      NIMBRA_DEBUG("Allocation of {} exceeds the largest pool of {} ({}); not evicting", common::format_bytes(size), node,
                   common::format_bytes(ceiling));
      break;
    }
    // Another thread may have released memory meanwhile: retry first.
    if (allocator_->largest_free_allocation_for_node(node) >= size) continue;
    // A pass ends with enough room or with an empty cache. Even after a short one the allocator is
    // tried again; the loop gives up when a pass finds nothing to evict.
    const EvictionPass pass = evict_toward(size, node);
    if (pass.blocks == 0) break;  // the cache was empty
    NIMBRA_DEBUG(
        "Reclaimed cache blocks toward allocator request: freed_blocks={} freed_bytes={} largest_free={} "
        "required={}",
        pass.blocks, common::format_bytes(pass.bytes), common::format_bytes(pass.largest_free), common::format_bytes(size));
    // Blocks are counted here, once per pass; evict_toward() counts the reclaimed bytes itself,
    // round by round.
    metrics_.cache_block_evictions.add(pass.blocks);
  }
  return fail_allocation(size, node, numa, /*retry=*/true);
}

// Evicts until the node could serve size as one allocation. The sum of freed bytes would not do,
// since they may lie apart or on another node.
StorageEngine::EvictionPass StorageEngine::evict_toward(std::uint64_t size, NumaNode node) const {
  EvictionPass pass;
  for (;;) {
    const std::uint64_t used_before = allocator_->usage().used;
    std::vector<CacheEntry> taken = read_cache_->take_least_recent(kEvictionRound);
    if (taken.empty()) break;
    // Read before the move below, which hands the entries over.
    const std::uint64_t count = taken.size();
    const auto [bytes, still_referenced] = release_entries(std::move(taken));
    pass.blocks += count;
    pass.bytes = saturating_add(pass.bytes, bytes);
    const std::uint64_t used_after = allocator_->usage().used;
    // Other threads may allocate between the two readings. If used rose from 100 to 120, the
    // unsigned difference would wrap, so such a round adds nothing.
    if (used_before > used_after) metrics_.cache_eviction_reclaimed_bytes.add(used_before - used_after);
    pass.largest_free = allocator_->largest_free_allocation_for_node(node);
    if (pass.largest_free >= size) break;
  }
  return pass;
}

// Drops entries already taken out of the cache and returns their summed footprint and how many
// blocks are still held elsewhere. The footprint is what left the cache, which can exceed the
// memory that came back.
std::pair<std::uint64_t, std::uint64_t> StorageEngine::release_entries(std::vector<CacheEntry> entries) const {
  // The keys are handed over for withdrawal before the blocks are released. Without a MetaServer
  // this step is skipped.
  if (metaserver_) {
    const std::vector<common::BlockKey> keys = keys_of(entries);
    metaserver_->try_unregister(keys);
  }
  std::uint64_t bytes = 0;
  std::uint64_t still_referenced = 0;
  for (const auto& [key, block] : entries) {
    const std::uint64_t footprint = block->footprint();
    // Subtracted even when another handle keeps the block, because this metric follows what the
    // cache holds.
    metrics_.cache_resident_bytes.add(-footprint_delta(footprint));
    bytes = saturating_add(bytes, footprint);
    // The entry's own handle is one; any other is a lease, a load, a
    // transfer lock or a prefetch result that keeps the memory.
    if (block.use_count() > 1) ++still_referenced;
  }
  if (still_referenced > 0) metrics_.cache_block_evictions_still_referenced.add(still_referenced);
  // Must follow the loop, which reads the blocks, and must happen before returning, since the
  // callers then read the allocator's usage to see what was freed.
  entries.clear();  // returns the memory of blocks nobody else holds
  return {bytes, still_referenced};
}

PinnedAllocationRef StorageEngine::fail_allocation(std::uint64_t size, NumaNode node, std::optional<NumaNode> numa,
                                                   bool retry) const {
  if (retry) {
    // One last attempt, as another thread may have released memory since the eviction loop ended;
    // only after it fails is the failure logged and counted.
    if (auto allocation = allocator_->allocate(size, node)) return allocation;
  }
  const PinnedAllocator::Usage usage = allocator_->usage();
  NIMBRA_ERROR("Pinned memory pool exhausted; cannot satisfy allocation: requested={} used={} total={} numa={}",
               common::format_bytes(size), common::format_bytes(usage.used), common::format_bytes(usage.total),
               common::numa::debug_string(numa));
  metrics_.pool_alloc_failures.add(1);
  return nullptr;
}

// Empties the whole cache whether or not memory is short. If 10 blocks are evicted and 2 are still
// leased, all 10 count as evicted and 2 as still referenced, and the memory of those 2 is not
// reclaimed yet.
MemoryCacheCleanupStats StorageEngine::cleanup_memory_cache() const {
  const std::uint64_t used_before = allocator_->usage().used;
  std::vector<CacheEntry> drained = read_cache_->remove_all();
  // An empty cache gives all-zero stats and no log line.
  if (drained.empty()) return {};
  MemoryCacheCleanupStats stats;
  stats.evicted_blocks = drained.size();
  const auto [bytes, still_referenced] = release_entries(std::move(drained));
  stats.evicted_bytes = bytes;
  stats.still_referenced_blocks = still_referenced;
  metrics_.cache_block_evictions.add(stats.evicted_blocks);
  const std::uint64_t used_after = allocator_->usage().used;
  if (used_before > used_after) {
    stats.reclaimed_bytes = used_before - used_after;
    metrics_.cache_eviction_reclaimed_bytes.add(stats.reclaimed_bytes);
  }
  NIMBRA_INFO(
      "Cleaned resident memory cache: evicted_blocks={} evicted_bytes={} reclaimed_bytes={} "
      "still_referenced_blocks={}",
      stats.evicted_blocks, common::format_bytes(stats.evicted_bytes), common::format_bytes(stats.reclaimed_bytes),
      stats.still_referenced_blocks);
  return stats;
}

void StorageEngine::filter_hashes_not_in_cache_inplace(std::string_view namespace_, BlockHashSet& hashes) const {
  if (hashes.empty()) return;
  // The set's own bytes are looked up in place; no key is built.
  std::vector<BlockHashView> views;
  // Filled in step with views, so that cached[i] answers for at[i].
  std::vector<BlockHashSet::const_iterator> at;
  views.reserve(hashes.size());
  at.reserve(hashes.size());
  for (auto it = hashes.cbegin(); it != hashes.cend(); ++it) {
    views.emplace_back(*it);
    at.push_back(it);
  }
  // The views point into the set's elements, so nothing may be erased before this lookup has
  // returned.
  const std::vector<bool> cached = read_cache_->contains_hashes(namespace_, views);
  for (std::size_t i = 0; i < at.size(); ++i) {
    // Leaves only the hashes that are not cached. This relies on erase invalidating just the
    // iterator it is given, as the later ones in at are still to be used.
    if (cached[i]) hashes.erase(at[i]);
  }
}

std::string StorageEngine::lock_blocks_for_transfer(std::string_view requester,
                                                    std::span<const CacheEntry> blocks) const {
  // The entries are copied, so the lock has its own handles and the blocks stay in memory even if
  // the cache evicts them.
  return transfer_locks_->lock_blocks(requester, std::vector<CacheEntry>(blocks.begin(), blocks.end()));
}

common::TextStatus StorageEngine::send_raw_insert(RawSaveBatch batch) const {
  auto sent = write_pipeline_->send_raw_insert(std::move(batch));
  // Logged here and also returned, so the caller still has to handle the failure.
  if (!sent) NIMBRA_WARN("Save batch not handed to the insert worker: {}", sent.error());
  return sent;
}

asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> StorageEngine::gc_stale_inflight(
    std::chrono::nanoseconds inflight_max_age, std::chrono::nanoseconds failed_remote_max_age) const {
  const std::uint64_t partial = co_await write_pipeline_->gc_stale_inflight(inflight_max_age);
  // Prefetch entries share the age limit of inflight blocks; failed-remote marks have their own.
  // The number of removed entries is only logged and is not part of the returned pair.
  const auto [entries, marks] = prefetch_->gc_stale_entries(inflight_max_age, failed_remote_max_age);
  if (entries > 0) NIMBRA_DEBUG("gc: removed {} stale prefetch entries", entries);
  if (marks > 0) NIMBRA_DEBUG("gc: cleared {} stale failed_remote entries", marks);
  co_return std::pair<std::uint64_t, std::uint64_t>{partial, marks};
}

}  // namespace nimbra::core
