/*
 * Checks that rebuilt slots get the right segment addresses and lengths, share an allocation by
 * reference count and refuse ranges outside it. The fixture supplies memory from a real allocator,
 * and the tests read two gauges: a handle's use_count shows who still holds the memory, and the
 * allocator's used bytes show whether it went back. The memory is never filled, since no test
 * looks at its contents.
 */
#include "core/src/seal_offload/reconstruct.h"

#include <gtest/gtest.h>

#include "common/src/error/fatal.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "core/src/pinned_pool/pinned_allocator.h"
#include "core/src/seal_offload/slot_meta.h"

namespace nimbra::core::seal_offload {
namespace {

using backing::SegmentSizes;
using backing::SlotMeta;

// Derives total_size from the lengths, so the two cannot disagree: {100, 200, 300} gives 600.
SlotMeta layout(SegmentSizes sizes) {
  SlotMeta meta;
  meta.segment_sizes = sizes;
  for (std::uint64_t s : sizes) meta.total_size += s;
  return meta;
}

class ReconstructTest : public ::testing::Test {
 protected:
  ReconstructTest() : allocator_(*PinnedAllocator::new_global(1 << 20, 1, {}, source_)) {}
  PinnedAllocationRef allocate(std::uint64_t bytes) {
    auto a = allocator_.allocate(bytes, common::numa::NumaNode::UNKNOWN);
    EXPECT_TRUE(a);
    return a;
  }
  std::uint64_t used() const { return allocator_.usage().used; }

  // Must stay declared before allocator_: members are built in declaration order, and the
  // constructor hands source_ to new_global.
  HostMemorySource source_;
  PinnedAllocator allocator_;
};

TEST_F(ReconstructTest, SlotKeepsItsSegmentStructure) {
  // Each start is the offset plus the lengths before it: {100, 200, 300} at 512 starts at 512, 612
  // and 812.
  struct Case {
    SegmentSizes sizes;
    std::uint64_t offset;
    RawBlock::Shape shape;
    std::vector<std::uint64_t> starts;  // relative to the allocation
  } cases[] = {
      {{4096, 4096}, 8192, RawBlock::Shape::kTwo, {8192, 12288}},
      {{8192}, 0, RawBlock::Shape::kOne, {0}},
      {{100, 200, 300}, 512, RawBlock::Shape::kMany, {512, 612, 812}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    // Large enough for the furthest row, which ends at 8192 + 8192 = 16384.
    auto allocation = allocate(16384);
    const SlotMeta meta = layout(c.sizes);
    RawBlockRef raw = reconstruct_raw_block(meta, allocation, c.offset);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->shape(), c.shape);
    EXPECT_EQ(raw->size(), meta.total_size);
    const auto segments = raw->segments();
    ASSERT_EQ(segments.size(), c.starts.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].ptr, allocation->ptr() + c.starts[i]) << i;
      EXPECT_EQ(segments[i].device_ptr, allocation->device_ptr() + c.starts[i]) << i;
      EXPECT_EQ(segments[i].len, c.sizes[i]) << i;
      EXPECT_EQ(segments[i].allocation, allocation) << i;
    }
    // The caller's handle plus one per segment; the passed-in one was released.
    EXPECT_EQ(allocation.use_count(), static_cast<long>(1 + segments.size()));
  }
  EXPECT_EQ(used(), 0u) << "every rebuilt slot returned its memory";
}

TEST_F(ReconstructTest, SlotsShareOneAllocationAndReturnItWhenAllAreGone) {
  auto allocation = allocate(3 * 8192);
  const SlotMeta metas[] = {layout({8192}), layout({4096, 4096}), layout({2048, 2048, 4096}),
                            layout({512})};  // a layout without a region is ignored
  std::vector<SlotRegion> regions = {{allocation, 0}, {allocation, 8192}, {allocation, 16384}};
  std::vector<RawBlockRef> slots = reconstruct_raw_blocks(metas, std::move(regions));
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0]->segments()[0].ptr, allocation->ptr());
  EXPECT_EQ(slots[1]->segments()[1].ptr, allocation->ptr() + 12288);
  EXPECT_EQ(slots[2]->segments()[2].ptr, allocation->ptr() + 20480);
  // The local handle, then one reference per segment of the three slots, 7 in all; the moved
  // regions keep none.
  EXPECT_EQ(allocation.use_count(), 1 + 1 + 2 + 3);

  // More regions than layouts: the extra region is released.
  auto spare = allocate(4096);
  std::vector<SlotRegion> extra = {{allocation, 0}, {spare, 0}};
  auto one = reconstruct_raw_blocks(std::span(metas, 1), std::move(extra));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(spare.use_count(), 1);

  const std::uint64_t before_release = used();
  EXPECT_GT(before_release, 0u);
  // The local handles go first, so that only the rebuilt slots can account for the memory still in
  // use. Both slots and one refer to the first allocation, so both must be cleared before it
  // returns.
  allocation.reset();
  spare.reset();
  EXPECT_GT(used(), 0u) << "the rebuilt slots still hold the memory";
  slots.clear();
  one.clear();
  EXPECT_EQ(used(), 0u);
}

TEST_F(ReconstructTest, RegionBeyondTheAllocationIsAnInternalFault) {
  auto allocation = allocate(4096);
  // Uses the real size instead of 4096, so the limits tested hold even if the allocator hands out
  // more than was asked.
  const std::uint64_t size = allocation->size();
  const SlotMeta too_long = layout({size, 512});
  EXPECT_THROW((void)reconstruct_raw_block(too_long, allocation, 0), common::InternalFault);
  const SlotMeta fits = layout({512});
  EXPECT_THROW((void)reconstruct_raw_block(fits, allocation, size), common::InternalFault);
  // Adding 512 to this offset wraps round to 411, which looks in range, so a check of the end
  // alone would miss it.
  EXPECT_THROW((void)reconstruct_raw_block(fits, allocation, UINT64_MAX - 100), common::InternalFault);
  EXPECT_EQ(allocation.use_count(), 1) << "nothing kept after a refusal";
}

}  // namespace
}  // namespace nimbra::core::seal_offload
