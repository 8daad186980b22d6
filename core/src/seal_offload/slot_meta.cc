/*
 * Records the lengths of a sealed block's segments slot by slot, keeping short lists inline and
 * moving longer ones to the heap.
 */
#include "core/src/seal_offload/slot_meta.h"

#include <algorithm>

namespace nimbra::core::backing {

void SegmentSizes::push_back(std::uint64_t size) {
  if (count_ < kInline) {
    inline_[count_++] = size;
    return;
  }
  // On the third length the two inline ones are copied over first, because view() reads only
  // spill_ from then on.
  if (count_ == kInline) spill_.assign(inline_.begin(), inline_.end());
  spill_.push_back(size);
  ++count_;
}

bool operator==(const SegmentSizes& a, const SegmentSizes& b) {
  const auto x = a.view();
  const auto y = b.view();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

std::vector<SlotMeta> slot_metas_of(const SealedBlock& block) {
  const auto& slots = block.slots();
  const auto& numa = block.slot_numa();
  std::vector<SlotMeta> metas;
  metas.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SlotMeta meta;
    if (slots[i]) {
      for (const Segment& segment : slots[i]->segments()) {
        meta.segment_sizes.push_back(segment.len);
        meta.total_size += segment.len;
      }
    }
    // A NUMA list shorter than the slot list is accepted.
    meta.numa = i < numa.size() ? numa[i] : -1;
    metas.push_back(std::move(meta));
  }
  return metas;
}

}  // namespace nimbra::core::backing
