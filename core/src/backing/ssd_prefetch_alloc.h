// Pinned memory for one prefetch batch: one allocation per NUMA group, carved
// into the slots of the group in order.
//
// With per-node pools (numa_aware), each slot is read into the pool of the
// node it was saved from. Slots without a recorded node would ask for memory
// without a node, which per-node pools always refuse; they go instead to one
// fixed local node: the first node of a candidate list (the host's CPU nodes
// by default) whose pool served such a request. Once chosen, the node stays
// fixed for the life of the pipeline.
//
// Thread safety: LocalNode is used by the dispatcher task alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/src/numa/numa_node.h"
#include "core/src/backing/ssd_backing_store.h"
#include "core/src/backing/ssd_prefetch_batch.h"

namespace nimbra::core::backing {

class LocalNode {
 public:
  // Empty `candidates`: the host's CPU nodes, read from sysfs on first use
  // ([0] when they cannot be read).
  explicit LocalNode(std::vector<common::numa::NumaNode> candidates = {});

  // An allocation of `bytes` on the fixed node, or, before one is fixed, on
  // the first candidate that serves it (which becomes the fixed node).
  PinnedAllocationRef allocate(const AllocateFn& allocate, std::uint64_t bytes);

  std::optional<common::numa::NumaNode> fixed() const { return fixed_; }

 private:
  std::vector<common::numa::NumaNode> candidates_;
  bool candidates_read_ = false;
  std::optional<common::numa::NumaNode> fixed_;
};

// One SlotAlloc per slot of every request (request order, then slot order),
// or none when a group cannot be allocated: then a warn line names it and
// every allocation made for the batch is released.
std::optional<std::vector<std::vector<SlotAlloc>>> allocate_batch(const AllocateFn& allocate, bool numa_aware,
                                                                  std::span<const PrefetchRequest> requests,
                                                                  LocalNode& local);

}  // namespace nimbra::core::backing
