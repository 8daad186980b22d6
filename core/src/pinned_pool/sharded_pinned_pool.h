// ShardedPinnedPool: equal pools of one node, tried in round-robin order.
//
// Sharding spreads lock contention: an allocation takes one shard's mutex at
// a time, never two, starting at the shard after the one the previous call
// started at (the counter advances on every call, served or not).
//
// Thread safety: all methods may be called concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/src/error/result.h"
#include "common/src/numa/numa_node.h"
#include "core/src/pinned_pool/pinned_allocation.h"
#include "core/src/pinned_pool/pinned_memory_pool.h"

namespace nimbra::core {

class ShardedPinnedPool {
 public:
  // max(shards, 1) pools of floor(total / shards) bytes each, made one after
  // another; the first failure is returned.
  [[nodiscard]] static common::TextResult<ShardedPinnedPool> create(
      std::uint64_t total, std::uint64_t shards, const PoolOptions& options,
      common::numa::NumaNode numa, PinnedMemorySource& source);

  ShardedPinnedPool(ShardedPinnedPool&& other) noexcept;
  ShardedPinnedPool& operator=(ShardedPinnedPool&&) = delete;

  // A slice of at least `size` bytes from the first shard that can serve
  // it, or null. Never blocks and never evicts. A request whose unit count
  // exceeds 32 bits is logged per shard and treated like a full shard.
  [[nodiscard]] PinnedAllocationRef allocate(std::uint64_t size) const;

  // The largest request some shard could serve now (0 when none).
  [[nodiscard]] std::uint64_t largest_free_allocation() const;

  const std::vector<std::shared_ptr<PinnedMemoryPool>>& pools() const { return pools_; }

 private:
  explicit ShardedPinnedPool(std::vector<std::shared_ptr<PinnedMemoryPool>> pools)
      : pools_(std::move(pools)) {}

  std::vector<std::shared_ptr<PinnedMemoryPool>> pools_;  // never empty; fixed after creation
  mutable std::atomic<std::uint64_t> next_pool_{0};
};

}  // namespace nimbra::core
