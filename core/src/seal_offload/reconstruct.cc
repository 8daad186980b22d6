#include "core/src/seal_offload/reconstruct.h"

#include <algorithm>
#include <utility>

#include "common/src/error/fatal.h"
#include "core/src/block/segment.h"

namespace nimbra::core::seal_offload {

RawBlockRef reconstruct_raw_block(const backing::SlotMeta& layout, PinnedAllocationRef allocation,
                                  std::uint64_t offset) {
  if (!allocation) common::internal_fault("slot region has no pinned allocation");
  std::vector<Segment> segments;
  segments.reserve(layout.segment_sizes.size());
  std::uint64_t cursor = offset;
  for (const std::uint64_t len : layout.segment_sizes) {
    // Checked before the address is formed, so no pointer ever leaves the
    // allocation; Segment::cut checks the same range again.
    if (cursor > allocation->size() || len > allocation->size() - cursor) {
      common::internal_fault("mapped device pointer range exceeds pinned allocation");
    }
    segments.push_back(Segment::cut(allocation, allocation->ptr() + cursor, len));
    cursor += len;
  }
  // Each segment holds its own reference; the one passed in goes here.
  allocation.reset();
  return std::make_shared<const RawBlock>(std::move(segments));
}

std::vector<RawBlockRef> reconstruct_raw_blocks(std::span<const backing::SlotMeta> layouts,
                                                std::vector<SlotRegion> regions) {
  const std::size_t pairs = std::min(layouts.size(), regions.size());
  std::vector<RawBlockRef> out;
  out.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    out.push_back(reconstruct_raw_block(layouts[i], std::move(regions[i].allocation), regions[i].offset));
  }
  return out;  // `regions` (and any left over) released here
}

}  // namespace nimbra::core::seal_offload
