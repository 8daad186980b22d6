// SealedBlock: a complete block, every slot present, immutable.
//
// Holders (all by shared handle): the block cache, query leases, in-flight
// loads, transfer-lock sessions, prefetch results. The SSD writer queue holds
// only weak references, so a block evicted before its write is not written.
// The memory returns to the pools when the last holder lets go of the block
// and of its slots; the storage engine reads the holder count (use_count) at
// eviction time.
//
// Blocks sealed from saves carry one NUMA entry per slot (-1 = undetermined);
// blocks rebuilt by an SSD prefetch or a remote fetch carry an empty list.
//
// Thread safety: immutable; shared across threads by reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/src/block/raw_block.h"

namespace nimbra::core {

class SealedBlock {
 public:
  // `footprint` is the sum of the slot sizes, saturating at the 64-bit maximum.
  SealedBlock(std::vector<std::int32_t> slot_numa, std::vector<RawBlockRef> slots);
  // With a footprint already summed (the insert worker tallies it while
  // filling slots).
  SealedBlock(std::vector<std::int32_t> slot_numa, std::vector<RawBlockRef> slots,
              std::uint64_t footprint)
      : slot_numa_(std::move(slot_numa)), slots_(std::move(slots)), footprint_(footprint) {}

  const std::vector<std::int32_t>& slot_numa() const { return slot_numa_; }
  const std::vector<RawBlockRef>& slots() const { return slots_; }
  std::uint64_t footprint() const { return footprint_; }

 private:
  std::vector<std::int32_t> slot_numa_;
  std::vector<RawBlockRef> slots_;
  std::uint64_t footprint_;
};

using SealedBlockRef = std::shared_ptr<const SealedBlock>;
using SealedBlockWeak = std::weak_ptr<const SealedBlock>;

// a + b, or the 64-bit maximum when the sum does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace nimbra::core
