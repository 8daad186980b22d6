/*
 * Routes requests either to a single sharded pool or to the one belonging to the named NUMA node.
 * Whether global_ holds a value decides the mode: the factories fill either global_ or per_node_,
 * and the queries test global_ first. Building on a node goes through the caller's runner, while
 * the whole-process figures are gathered by one shared walk over the pools.
 */
#include "core/src/pinned_pool/pinned_allocator.h"

#include <algorithm>

#include "common/src/logging/logging.h"
#include "common/src/numa/run_on_numa.h"
#include "common/src/text/byte_count.h"

namespace nimbra::core {
namespace {
constexpr std::string_view kLogTarget = "nimbra_core::pinned_pool";
using common::numa::NumaNode;
}  // namespace

PinnedAllocator::NodeRunner PinnedAllocator::inline_node_runner() {
  return [](NumaNode, std::function<common::TextStatus()> work) { return work(); };
}

PinnedAllocator::NodeRunner PinnedAllocator::numa_thread_runner() {
  return [](NumaNode node, std::function<common::TextStatus()> work) {
    return common::numa::run_on_numa(node, std::move(work));
  };
}

common::TextResult<PinnedAllocator> PinnedAllocator::new_global(std::uint64_t total,
                                                                std::uint64_t shards,
                                                                const PoolOptions& options,
                                                                PinnedMemorySource& source) {
  NIMBRA_ASSIGN_OR_RETURN(auto pool,
                          ShardedPinnedPool::create(total, shards, options, NumaNode::UNKNOWN, source));
  PinnedAllocator allocator;
  allocator.global_.emplace(std::move(pool));
  return allocator;
}

common::TextResult<PinnedAllocator> PinnedAllocator::new_numa(
    std::uint64_t total, std::span<const std::uint32_t> nodes, std::uint64_t shards_per_node,
    const PoolOptions& options, PinnedMemorySource& source, const NodeRunner& runner) {
  if (nodes.empty()) {
    NIMBRA_WARN("NUMA allocator requested but no nodes provided, falling back to global allocator");
    return new_global(total, shards_per_node, options, source);
  }
  // Integer division leaves a remainder unused: 10 bytes over 3 nodes gives 3 each and 1 byte to
  // none.
  const std::uint64_t per_node = total / nodes.size();
  NIMBRA_INFO("Creating NUMA-aware pools: total={}, nodes={}, per_node={}, shards_per_node={}",
              common::format_bytes(total), nodes.size(), common::format_bytes(per_node), shards_per_node);
  PinnedAllocator allocator;
  for (const std::uint32_t number : nodes) {
    const NumaNode node(number);
    if (node.is_unknown()) continue;
    // The runner passes back only a status, so the pool leaves the lambda through this variable.
    // The lambda captures by reference, which holds only because a runner finishes the work before
    // it returns.
    std::optional<ShardedPinnedPool> built;
    const auto status = runner(node, [&]() -> common::TextStatus {
      NIMBRA_ASSIGN_OR_RETURN(auto pool,
                              ShardedPinnedPool::create(per_node, shards_per_node, options, node, source));
      built.emplace(std::move(pool));
      return {};
    });
    // Covers two cases: the work or the runner failed, or the runner reported success without
    // running the work. Returning here also drops the allocator, and with it the pools already
    // built for earlier nodes.
    if (!status || !built) {
      const std::string cause = status ? std::string("no pool was built") : status.error();
      return std::unexpected(fmt::format(
          "Failed to create pool on NUMA{}: {}. This is a fatal error during initialization. "
          "Please check system resources or disable NUMA affinity.",
          number, cause));
    }
    NIMBRA_INFO("Created pinned pool on NUMA{}: capacity={}", number, common::format_bytes(per_node));
    // A node listed twice replaces (and releases) its earlier pool.
    allocator.per_node_.erase(number);
    // emplace leaves an existing key untouched, so without the erase the earlier pool would stay.
    // For a repeated node the new pool is built before the old one goes, so both regions exist for
    // a moment.
    allocator.per_node_.emplace(number, std::move(*built));
  }
  return allocator;
}

std::vector<NumaNode> PinnedAllocator::pool_nodes() const {
  std::vector<NumaNode> nodes;
  for (const auto& entry : per_node_) nodes.emplace_back(entry.first);
  return nodes;
}

bool PinnedAllocator::serves_node(NumaNode node) const {
  if (global_) return true;
  return !node.is_unknown() && per_node_.contains(node.value());
}

PinnedAllocationRef PinnedAllocator::allocate(std::uint64_t size, NumaNode node) const {
  if (global_) return global_->allocate(size);
  if (node.is_unknown()) {
    NIMBRA_ERROR("UNEXPECTED: allocate called with UNKNOWN NUMA node");
    return nullptr;
  }
  // There is no fallback to another node's pool; a node that is not in the map gets null.
  const auto it = per_node_.find(node.value());
  if (it == per_node_.end()) return nullptr;
  return it->second.allocate(size);
}

std::uint64_t PinnedAllocator::largest_free_allocation_for_node(NumaNode node) const {
  if (global_) return global_->largest_free_allocation();
  if (node.is_unknown()) return 0;
  const auto it = per_node_.find(node.value());
  return it == per_node_.end() ? 0 : it->second.largest_free_allocation();
}

// Uses each pool's allocatable size, not what is free now, so the answer does not change as slices
// come and go. It takes the maximum, not the sum, because a slice lies in one pool: two shards of
// 4 GiB give 4 GiB, not 8.
std::uint64_t PinnedAllocator::max_allocation_for_node(NumaNode node) const {
  const ShardedPinnedPool* sharded = nullptr;
  if (global_) {
    sharded = &*global_;
  } else if (!node.is_unknown()) {
    const auto it = per_node_.find(node.value());
    if (it != per_node_.end()) sharded = &it->second;
  }
  if (sharded == nullptr) return 0;
  std::uint64_t largest = 0;
  for (const auto& pool : sharded->pools()) largest = std::max(largest, pool->allocatable_bytes());
  return largest;
}

// Defined here because its callers are below; a use from another source file would find no
// definition. The visiting order, ascending node number and then shard order, is what
// memory_regions() returns.
template <class F>
void PinnedAllocator::for_each_pool(F&& f) const {
  if (global_) {
    for (const auto& pool : global_->pools()) f(*pool);
    return;
  }
  for (const auto& [number, sharded] : per_node_) {
    for (const auto& pool : sharded.pools()) f(*pool);
  }
}

PinnedAllocator::Usage PinnedAllocator::usage() const {
  Usage usage;
  // Each pool's usage() takes and drops that pool's own mutex, so no two are held together.
  for_each_pool([&](const PinnedMemoryPool& pool) {
    const auto u = pool.usage();
    usage.used += u.used;
    usage.total += u.total;
  });
  return usage;
}

std::vector<PinnedAllocator::MemoryRegion> PinnedAllocator::memory_regions() const {
  std::vector<MemoryRegion> regions;
  for_each_pool([&](const PinnedMemoryPool& pool) {
    regions.push_back({reinterpret_cast<std::uint64_t>(pool.host_base()), pool.region_size()});
  });
  return regions;
}

}  // namespace nimbra::core
