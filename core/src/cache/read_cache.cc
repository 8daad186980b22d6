/*
 * Wraps each cache operation in one hold of mu_, allocating result vectors before locking where
 * the size is known. Lookups hand get_run a callback that collects the blocks, and stop_at_miss
 * separates a prefix lookup from one that skips misses. Insertion turns outcomes into metric
 * updates, while removal leaves the metrics alone.
 */
#include "common/src/sync/mutex.h"
#include "core/src/cache/read_cache.h"

namespace nimbra::core {

// metrics is kept by reference and must outlive the cache.
ReadCache::ReadCache(TinyLfuCache cache, const metrics::CoreMetrics& metrics)
    : metrics_(metrics), cache_(std::move(cache)) {}

std::vector<CacheEntry> ReadCache::get_blocks(std::span<const common::BlockKey> keys) {
  // Hits are recorded as indexes into keys, so that no namespace or hash bytes are copied while
  // the mutex is held.
  std::vector<std::pair<std::size_t, SealedBlockRef>> hits;
  hits.reserve(keys.size());
  {
    common::MutexLock lock(mu_);
    cache_.get_run(keys, /*stop_at_miss=*/false,
                   [&](std::size_t index, SealedBlockRef block) { hits.emplace_back(index, std::move(block)); });
  }
  // Keys are copied outside the lock.
  std::vector<CacheEntry> found;
  found.reserve(hits.size());
  for (auto& [index, block] : hits) found.emplace_back(keys[index], std::move(block));
  return found;
}

ReadCache::Prefix ReadCache::get_prefix_blocks(std::string_view namespace_, std::span<const BlockHashView> hashes) {
  Prefix prefix;
  prefix.blocks.reserve(hashes.size());
  {
    common::MutexLock lock(mu_);
    cache_.get_run(namespace_, hashes, /*stop_at_miss=*/true,
                   [&](std::size_t, SealedBlockRef block) { prefix.blocks.push_back(std::move(block)); });
  }
  // The run stops at the first miss, so the number of blocks collected is the prefix length, and 0
  // for an empty list.
  prefix.hits = prefix.blocks.size();
  return prefix;
}

std::vector<bool> ReadCache::contains_hashes(std::string_view namespace_,
                                             std::span<const BlockHashView> hashes) const {
  std::vector<bool> answers;
  answers.reserve(hashes.size());
  common::MutexLock lock(mu_);
  cache_.contains_hashes(namespace_, hashes, answers);
  return answers;
}

std::vector<CacheInsertOutcome> ReadCache::batch_insert(std::vector<CacheEntry> entries) {
  std::vector<CacheInsertOutcome> outcomes;
  outcomes.reserve(entries.size());
  {
    common::MutexLock lock(mu_);
    for (auto& [key, block] : entries) {
      // The footprint must be read first, because the next line gives the block away.
      const std::uint64_t footprint = block->footprint();
      const CacheInsertOutcome outcome = cache_.insert(std::move(key), std::move(block));
      switch (outcome) {
        case CacheInsertOutcome::kInserted:
          metrics_.cache_block_insertions.add(1);
          metrics_.cache_resident_bytes.add(footprint_delta(footprint));
          break;
        case CacheInsertOutcome::kRejected:
          metrics_.cache_block_admission_rejections.add(1);
          break;
        case CacheInsertOutcome::kAlreadyPresent:
          break;
      }
      // One outcome is added per entry in every case, so outcomes[i] answers entries[i].
      outcomes.push_back(outcome);
    }
  }
  return outcomes;
}

std::vector<CacheEntry> ReadCache::take_least_recent(std::size_t max) {
  std::vector<CacheEntry> taken;
  taken.reserve(max);
  common::MutexLock lock(mu_);
  while (taken.size() < max) {
    auto entry = cache_.pop_least_recent();
    // Fewer than max entries come back when the cache runs empty.
    if (!entry) break;
    taken.push_back(std::move(*entry));
  }
  return taken;
}

std::vector<CacheEntry> ReadCache::remove_all() {
  common::MutexLock lock(mu_);
  return cache_.remove_all();
}

std::size_t ReadCache::size() const {
  common::MutexLock lock(mu_);
  return cache_.size();
}

std::vector<common::BlockKey> ReadCache::keys_in_order() const {
  common::MutexLock lock(mu_);
  return cache_.keys_in_order();
}

}  // namespace nimbra::core
