/*
 * Collects the pieces of a block slot by slot, counting down the empty slots, and hands the
 * finished vectors to a SealedBlock.
 */
#include "core/src/block/inflight_block.h"

#include <memory>

#include "common/src/error/fatal.h"

namespace nimbra::core {

InflightBlock::InflightBlock(std::uint64_t total_slots, Clock::time_point created)
    : slots_(total_slots),
      slot_numa_(total_slots, -1),
      remaining_(total_slots),
      total_slots_(total_slots),
      created_(created) {}

InflightBlock::Fill InflightBlock::fill(std::uint64_t slot, RawBlockRef piece, std::int32_t numa) {
  // Both refusals come before any change, so a refused piece leaves the counters and the slot as
  // they were.
  if (slot >= total_slots_) return Fill::kOutOfRange;
  if (slots_[slot]) return Fill::kDuplicate;
  // Must precede the move below, which leaves `piece` null.
  footprint_ = saturating_add(footprint_, piece->size());
  slots_[slot] = std::move(piece);
  slot_numa_[slot] = numa;
  --remaining_;
  return Fill::kFilled;
}

SealedBlockRef InflightBlock::seal() {
  if (remaining_ != 0) common::internal_fault("insert worker: sealing an incomplete block");
  return std::make_shared<const SealedBlock>(std::move(slot_numa_), std::move(slots_), footprint_);
}

}  // namespace nimbra::core
