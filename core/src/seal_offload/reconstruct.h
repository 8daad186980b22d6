// Rebuilding the slots of a block read back from the SSD cache.
//
// On SSD a block is only its bytes: every slot in slot order, each slot's
// segments back to back (K before V). Its shape stays in memory as one
// SlotMeta per slot. After a complete read into fresh pinned memory, each
// slot is rebuilt over its region with the segment structure it was saved
// with, so the load path, the cache and peers see the shape that was saved.
//
// No block data is copied: the rebuilt segments point into the memory the
// read filled, and each holds its own reference to the allocation, which goes
// back to its pool when the last segment (or other holder) lets go.
//
// A segment that would lie outside its allocation is a programming error (the
// SSD tier carves each region to exactly its layout's total size): it raises
// the internal fault "host pointer is before pinned allocation base" or
// "mapped device pointer range exceeds pinned allocation".
//
// Thread safety: stateless; only the allocations' reference counts are
// shared.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/src/seal_offload/slot_meta.h"
#include "core/src/block/raw_block.h"
#include "core/src/pinned_pool/pinned_allocation.h"

namespace nimbra::core::seal_offload {

// Where one slot's bytes were read to: `offset` bytes into `allocation`.
// Several slots may share one allocation at different offsets.
struct SlotRegion {
  PinnedAllocationRef allocation;
  std::uint64_t offset = 0;
};

// One slot over [offset, offset + layout.total_size) of `allocation`: one
// segment per length of `layout.segment_sizes`, back to back. One segment
// gives kOne, two give kTwo (K, V), any other count kMany.
RawBlockRef reconstruct_raw_block(const backing::SlotMeta& layout, PinnedAllocationRef allocation,
                                  std::uint64_t offset);

// Pairs layouts and regions in order and rebuilds each pair; the result has
// the length of the shorter list. Regions left over are released.
std::vector<RawBlockRef> reconstruct_raw_blocks(std::span<const backing::SlotMeta> layouts,
                                                std::vector<SlotRegion> regions);

}  // namespace nimbra::core::seal_offload
