// PinnedAllocator: all pinned memory of the process, either one sharded pool
// for every request (global) or one sharded pool per NUMA node (per node: a
// request is served only by the pool of the node it names).
//
// Never blocks, never evicts: eviction belongs to the storage engine above.
// Built once at start-up and never resized; pools outlive the allocator until
// their last slice is released.
//
// Thread safety: all methods may be called concurrently. Pool mutexes are
// taken one at a time; usage() and largest_free_allocation_for_node() read the
// shards one after another, so their results are not one snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/src/error/result.h"
#include "common/src/numa/numa_node.h"
#include "core/src/pinned_pool/pinned_allocation.h"
#include "core/src/pinned_pool/sharded_pinned_pool.h"

namespace nimbra::core {

class PinnedAllocator {
 public:
  // Runs `work` to completion on a fresh thread bound to `node` and returns
  // its result, or the text of why it could not run there. The server passes
  // numa_thread_runner(); tests may run the work in place.
  using NodeRunner = std::function<common::TextStatus(common::numa::NumaNode node,
                                                      std::function<common::TextStatus()> work)>;
  static NodeRunner numa_thread_runner();  // a "numa{}-init" thread pinned to the node
  static NodeRunner inline_node_runner();  // the calling thread, unpinned

  struct Usage {
    std::uint64_t used = 0;
    std::uint64_t total = 0;
  };
  struct MemoryRegion {
    std::uint64_t base = 0;    // host address of the region
    std::uint64_t length = 0;  // whole region, including the tail beyond whole units
  };

  // One sharded pool for every request.
  [[nodiscard]] static common::TextResult<PinnedAllocator> new_global(
      std::uint64_t total, std::uint64_t shards, const PoolOptions& options,
      PinnedMemorySource& source);

  // One sharded pool of floor(total / nodes.size()) bytes per listed node,
  // each built through `runner` on its node, nodes one after another.
  // UNKNOWN entries are skipped but count in the division; a node listed
  // twice keeps its last pool. No nodes: the global allocator (with a
  // warning).
  [[nodiscard]] static common::TextResult<PinnedAllocator> new_numa(
      std::uint64_t total, std::span<const std::uint32_t> nodes, std::uint64_t shards_per_node,
      const PoolOptions& options, PinnedMemorySource& source, const NodeRunner& runner);

  PinnedAllocator(PinnedAllocator&&) noexcept = default;
  PinnedAllocator& operator=(PinnedAllocator&&) noexcept = default;

  bool is_numa() const { return !global_.has_value(); }
  // Per node: the nodes with a pool, ascending. Global: none.
  std::vector<common::numa::NumaNode> pool_nodes() const;
  // Per node: whether `node` has a pool. Global: always true.
  bool serves_node(common::numa::NumaNode node) const;

  // Global: the node is ignored. Per node: UNKNOWN logs an error and yields
  // null; a node without a pool yields null silently.
  [[nodiscard]] PinnedAllocationRef allocate(std::uint64_t size, common::numa::NumaNode node) const;

  [[nodiscard]] std::uint64_t largest_free_allocation_for_node(common::numa::NumaNode node) const;
  // The largest request the node's pools could serve if they were empty: the
  // allocatable bytes of its largest shard (global: of any shard); 0 for a
  // node without a pool. A larger request can never be served, whatever is
  // freed.
  [[nodiscard]] std::uint64_t max_allocation_for_node(common::numa::NumaNode node) const;
  [[nodiscard]] Usage usage() const;
  // Every pool region: the global shards in order, or per node (ascending)
  // its shards in order.
  [[nodiscard]] std::vector<MemoryRegion> memory_regions() const;

 private:
  PinnedAllocator() = default;
  template <class F>
  void for_each_pool(F&& f) const;

  std::optional<ShardedPinnedPool> global_;
  std::map<std::uint32_t, ShardedPinnedPool> per_node_;
};

}  // namespace nimbra::core
