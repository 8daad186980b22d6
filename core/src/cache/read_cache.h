// ReadCache: the block cache, one TinyLfuCache behind one mutex.
//
// The only index of the blocks held in pinned memory. Every call takes the
// mutex once for its whole key list and never waits on anything while
// holding it. Removing an entry releases only the cache's handle on the
// block; its memory returns to the pools when the other holders let go (and
// dropping a handle may take a pool mutex, the innermost lock).
//
// Metrics (recorded under the mutex by batch_insert):
// nimbra_cache_block_insertions and nimbra_cache_resident_bytes (the sum of
// footprints, see footprint_delta) for inserted blocks,
// nimbra_cache_block_admission_rejections for refused ones. Whoever removes
// entries (eviction, cleanup) lowers the resident bytes itself.
//
// Thread safety: all methods may be called concurrently.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/block/block_key.h"
#include "common/src/sync/mutex.h"
#include "core/src/block/sealed_block.h"
#include "core/src/metrics/core_metrics.h"
#include "core/src/cache/tiny_lfu_cache.h"

namespace nimbra::core {

using CacheEntry = std::pair<common::BlockKey, SealedBlockRef>;

// A footprint as a signed metric delta (clamped to the signed 64-bit range).
inline std::int64_t footprint_delta(std::uint64_t footprint) {
  return footprint > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                           : static_cast<std::int64_t>(footprint);
}

class ReadCache {
 public:
  explicit ReadCache(TinyLfuCache cache,
                     const metrics::CoreMetrics& metrics = metrics::core_metrics());

  // The blocks of the keys found, in key order; each hit is touched and
  // counted.
  std::vector<CacheEntry> get_blocks(std::span<const common::BlockKey> keys);

  struct Prefix {
    std::uint64_t hits = 0;
    std::vector<SealedBlockRef> blocks;  // hits == blocks.size()
  };
  // The leading run of hits among the keys (namespace_, hashes[i]), looked up
  // without building them; keys after the first miss are not looked at.
  Prefix get_prefix_blocks(std::string_view namespace_, std::span<const BlockHashView> hashes);

  // Each hit among the keys (namespace_, hashes[i]), in key order, touched and
  // counted, is offered to keep(i, block); the run ends at the first hit that
  // keep refuses (returns false). Misses are skipped. keep runs under the
  // cache mutex: it must be quick, take no lock and not call the cache.
  template <class Keep>
  void get_hits_while(std::string_view namespace_, std::span<const BlockHashView> hashes, Keep&& keep);

  // One answer per key (namespace_, hashes[i]); no reordering, no counting.
  std::vector<bool> contains_hashes(std::string_view namespace_, std::span<const BlockHashView> hashes) const;

  // Inserts in order and reports each outcome. Refused and duplicate blocks
  // are dropped here (the cache keeps the block it had).
  std::vector<CacheInsertOutcome> batch_insert(std::vector<CacheEntry> entries);

  // Up to `max` least recently used entries, removed (eviction).
  std::vector<CacheEntry> take_least_recent(std::size_t max);
  // Every entry, least recently used first; the sketch keeps its counts.
  std::vector<CacheEntry> remove_all();

  std::size_t size() const;
  // Keys from least to most recently used (tests and diagnostics).
  std::vector<common::BlockKey> keys_in_order() const;

 private:
  const metrics::CoreMetrics& metrics_;
  mutable common::Mutex mu_;
  TinyLfuCache cache_ NIMBRA_GUARDED_BY(mu_);
};

template <class Keep>
void ReadCache::get_hits_while(std::string_view namespace_, std::span<const BlockHashView> hashes, Keep&& keep) {
  common::MutexLock lock(mu_);
  cache_.get_run(namespace_, hashes, /*stop_at_miss=*/false,
                 [&](std::size_t index, SealedBlockRef block) -> bool { return keep(index, std::move(block)); });
}

}  // namespace nimbra::core
