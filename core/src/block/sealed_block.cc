/*
 * Sums slot sizes into a block's footprint, counting a null slot as zero.
 */
#include "core/src/block/sealed_block.h"

namespace nimbra::core {

namespace {
std::uint64_t sum_sizes(const std::vector<RawBlockRef>& slots) {
  std::uint64_t total = 0;
  for (const auto& slot : slots) total = saturating_add(total, slot ? slot->size() : 0);
  return total;
}
}  // namespace

// The sum reads the slots_ member, not the moved-from parameter, so slots_ must stay declared
// before footprint_.
SealedBlock::SealedBlock(std::vector<std::int32_t> slot_numa, std::vector<RawBlockRef> slots)
    : slot_numa_(std::move(slot_numa)), slots_(std::move(slots)), footprint_(sum_sizes(slots_)) {}

}  // namespace nimbra::core
