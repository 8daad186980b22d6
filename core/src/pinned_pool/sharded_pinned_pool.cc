/*
 * Builds the equal pools and serves slices from them. A request takes its start shard from a
 * shared counter, then asks one shard after another to reserve units, passing over those that are
 * full or refuse. A successful reservation is checked against the region, added to the used-bytes
 * metric and wrapped in a PinnedAllocation that keeps the pool alive.
 */
#include "core/src/pinned_pool/sharded_pinned_pool.h"

#include <algorithm>

#include "common/src/error/fatal.h"
#include "common/src/logging/logging.h"
#include "common/src/text/byte_count.h"

namespace nimbra::core {
namespace {
constexpr std::string_view kLogTarget = "nimbra_core::pinned_pool";
}  // namespace

common::TextResult<ShardedPinnedPool> ShardedPinnedPool::create(
    std::uint64_t total, std::uint64_t shards, const PoolOptions& options,
    common::numa::NumaNode numa, PinnedMemorySource& source) {
  const std::uint64_t n = std::max<std::uint64_t>(shards, 1);
  const std::uint64_t per_shard = total / n;
  if (shards > 1) {
    NIMBRA_INFO("Creating sharded pinned pool on {}: total={}, shards={}, per_shard={}", numa,
                common::format_bytes(total), n, common::format_bytes(per_shard));
  }
  std::vector<std::shared_ptr<PinnedMemoryPool>> pools;
  pools.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // A failure returns at once and drops the pools built so far.
    NIMBRA_ASSIGN_OR_RETURN(auto pool, PinnedMemoryPool::create(per_shard, options, numa, source));
    pools.push_back(std::move(pool));
  }
  return ShardedPinnedPool(std::move(pools));
}

// Written by hand because std::atomic cannot be moved. The source is left without pools and must
// not allocate again, as its modulo would divide by zero.
ShardedPinnedPool::ShardedPinnedPool(ShardedPinnedPool&& other) noexcept
    : pools_(std::move(other.pools_)), next_pool_(other.next_pool_.load(std::memory_order_relaxed)) {}

PinnedAllocationRef ShardedPinnedPool::allocate(std::uint64_t size) const {
  const std::uint64_t n = pools_.size();
  // Relaxed order is enough: the value only picks a start and publishes no other data. With three
  // shards and a counter of 7, the order is 1, 2, 0.
  const std::uint64_t start = next_pool_.fetch_add(1, std::memory_order_relaxed) % n;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::shared_ptr<PinnedMemoryPool>& pool = pools_[(start + i) % n];
    auto reserved = pool->reserve(size);
    if (!reserved) {
      NIMBRA_ERROR("Pinned memory allocation error: {} (requested {}): requested_bytes={}",
                   reserved.error().display_text(), common::format_bytes(size), size);
      continue;
    }
    if (!reserved->has_value()) continue;
    const ScaledOffsetAllocator::Slice slice = **reserved;
    // Subtracting avoids a wrap in offset + size, and the first test keeps the subtraction from
    // underflowing. The units go back by hand because no PinnedAllocation owns them yet.
    if (slice.offset > pool->region_size() || slice.size > pool->region_size() - slice.offset) {
      pool->release(slice.handle);
      common::internal_fault(fmt::format(
          "pinned allocator returned allocation outside backing memory: offset={} size={} "
          "backing_size={}",
          slice.offset, slice.size, pool->region_size()));
    }
    record_bytes(pool->metrics().pool_used_bytes, slice.size, 1);
    return std::make_shared<PinnedAllocation>(PinnedAllocation::Token{}, pool, slice);
  }
  return nullptr;
}

// Shards are asked one at a time, so concurrent calls can make the result stale.
std::uint64_t ShardedPinnedPool::largest_free_allocation() const {
  std::uint64_t largest = 0;
  for (const auto& pool : pools_) largest = std::max(largest, pool->largest_free_bytes());
  return largest;
}

}  // namespace nimbra::core
