/*
 * Gives each slot of a prefetch batch its place in pinned memory. allocate_batch sums the sizes in
 * each NUMA group, asks for one allocation per group and hands out offsets in it; one refusal
 * fails the whole batch. Groups without a node go through LocalNode when pools are per node. The
 * node it settles on carries over to later batches, so the same LocalNode must be passed each
 * time.
 */
#include "core/src/backing/ssd_prefetch_alloc.h"

#include <string_view>
#include <utility>

#include "common/src/logging/logging.h"
#include "common/src/numa/cpu_topology.h"

namespace nimbra::core::backing {

namespace {

constexpr std::string_view kLogTarget = "nimbra_core::backing::ssd_cache";

std::vector<common::numa::NumaNode> host_nodes() {
  std::vector<common::numa::NumaNode> nodes;
  if (auto topology = common::numa::read_cpu_topology_from_sysfs(); topology) {
    for (const auto& [node, cpus] : *topology) nodes.emplace_back(node);
  }
  if (nodes.empty()) nodes.emplace_back(0);
  return nodes;
}

}  // namespace

// The flag tests the member, not the parameter, which has been moved from by then; this relies on
// candidates_ being declared before candidates_read_.
LocalNode::LocalNode(std::vector<common::numa::NumaNode> candidates)
    : candidates_(std::move(candidates)), candidates_read_(!candidates_.empty()) {}

PinnedAllocationRef LocalNode::allocate(const AllocateFn& allocate, std::uint64_t bytes) {
  // Once a node is fixed its refusal is final: null goes back without trying the other candidates.
  if (fixed_) return allocate(bytes, *fixed_);
  if (!candidates_read_) {
    candidates_ = host_nodes();
    candidates_read_ = true;
  }
  for (const common::numa::NumaNode node : candidates_) {
    if (auto allocation = allocate(bytes, node)) {
      fixed_ = node;
      NIMBRA_INFO("SSD prefetch: slots without a NUMA node are read into {}", node);
      return allocation;
    }
  }
  return nullptr;
}

std::optional<std::vector<std::vector<SlotAlloc>>> allocate_batch(const AllocateFn& allocate, bool numa_aware,
                                                                  std::span<const PrefetchRequest> requests,
                                                                  LocalNode& local) {
  std::vector<std::vector<SlotAlloc>> allocs(requests.size());
  for (std::size_t r = 0; r < requests.size(); ++r) allocs[r].resize(requests[r].entry.slots.size());
  for (const NumaGroup& group : group_slots_by_numa(numa_aware, requests)) {
    std::uint64_t total = 0;
    for (const NumaGroup::Slot& slot : group.slots) total += slot.size;
    PinnedAllocationRef allocation;
    if (!allocate) {
      // No memory source: every group fails.
    } else if (group.node) {
      allocation = allocate(total, group.node);
    } else if (numa_aware) {
      allocation = local.allocate(allocate, total);
    } else {
      allocation = allocate(total, std::nullopt);
    }
    if (!allocation) {
      NIMBRA_WARN(
          "SSD prefetch dispatcher: alloc failed for {} bytes ({} slots) numa={}, failing entire batch", total,
          group.slots.size(), common::numa::debug_string(group.node));
      return std::nullopt;  // `allocs` releases what was allocated so far
    }
    // Slots are packed without padding: sizes 512 and 1024 give offsets 0 and 512 in 1536 bytes.
    // Each SlotAlloc shares the handle, so the memory stays until the last one lets go.
    std::uint64_t offset = 0;
    for (const NumaGroup::Slot& slot : group.slots) {
      allocs[slot.request][slot.slot] = SlotAlloc{allocation, offset};
      offset += slot.size;
    }
  }
  return allocs;
}

}  // namespace nimbra::core::backing
