// Host memory against the copies of a layer, both directions.
#include "core/src/offload/host_fit.h"

#include <gtest/gtest.h>

namespace nimbra::core::offload {
namespace {

// The host sizes are overwritten after create, so a test can pick a host segment shorter or longer
// than the GPU bytes. The block size follows the segment count: layout(1024, 4096, 2, 1000) has a
// host block of 2000 bytes.
KVCacheRegistration layout(std::uint64_t bytes_per_block, std::uint64_t kv_stride, std::uint64_t segments,
                           std::uint64_t host_segment) {
  KVCacheRegistration r = *KVCacheRegistration::create(0x1000, 1 << 20, 4, bytes_per_block, kv_stride, segments);
  r.host_segment_bytes = host_segment;
  r.host_block_bytes = segments * host_segment;
  return r;
}

// A slot over `lens` consecutive pieces of `memory`, `gap` bytes apart.
RawBlock slot(std::vector<std::byte>& memory, std::vector<std::uint64_t> lens, std::uint64_t gap = 0) {
  // The segments point into `memory` without owning it, so the buffer must outlive the block and
  // be long enough, as no length is checked here. With lens {1024, 1024} the second piece starts
  // at 1024 for gap 0, which touches the first, and at 1088 for gap 64.
  std::vector<Segment> segments;
  std::uint64_t offset = 0;
  for (std::uint64_t len : lens) {
    segments.push_back(Segment{memory.data() + offset, 0, nullptr, len});
    offset += len + gap;
  }
  return RawBlock(std::move(segments));
}

TEST(HostFitTest, SaveBuffersCoverTheCopy) {
  EXPECT_TRUE(check_save_host_sizes(layout(1000, 0, 1, 1024)));                // padded
  EXPECT_TRUE(check_save_host_sizes(layout(1024, 1024, 2, 1024)));            // adjacent K and V
  EXPECT_TRUE(check_save_host_sizes(layout(1024, 4096, 2, 1024)));            // split
  // With one segment the host block is what falls short; the split layout below fails on its
  // segment instead, because K and V are copied separately.
  EXPECT_EQ(check_save_host_sizes(layout(1024, 0, 1, 1000)).error(),
            "host block of 1000 bytes is shorter than the 1024 bytes its copy needs");
  EXPECT_EQ(check_save_host_sizes(layout(1024, 4096, 2, 1000)).error(),
            "host segment of 1000 bytes is shorter than the 1024 bytes its copy needs");
}

// A peer's slot is of this layer when it is what a save keeps here, or what
// a server of the other SSD setting keeps (each segment padded to 512 bytes
// or not).
TEST(HostFitTest, StoredSlotShapesNameBothPaddings) {
  // `want` gives K and V as kept here, then the pair the other padding setting gives. Adjacent K
  // and V count as one part, so V is 0, yet each half is padded by itself: 100 + 100 becomes 2 *
  // 512 = 1024, not 512.
  struct Row {
    const char* name;
    KVCacheRegistration r;
    SlotShape want;
  } rows[] = {
      {"split, unpadded here", layout(100, 4096, 2, 100), SlotShape{100, 100, 512, 512}},
      {"split, padded here", layout(100, 4096, 2, 512), SlotShape{512, 512, 100, 100}},
      {"adjacent K and V, unpadded here", layout(100, 100, 2, 100), SlotShape{200, 0, 1024, 0}},
      {"one segment, padded here", layout(1000, 0, 1, 1024), SlotShape{1024, 0, 1000, 0}},
      {"a multiple of 512 has one form", layout(1024, 4096, 2, 1024), SlotShape{1024, 1024, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(stored_slot_shape(row.r), row.want);
  }
  const SlotShape shape{100, 100, 512, 512};
  EXPECT_TRUE(shape.accepts(100, 100));
  EXPECT_TRUE(shape.accepts(512, 512));
  EXPECT_FALSE(shape.accepts(512, 100)) << "the forms are not mixed within a slot";
  // A block's size counts the first form of each slot: 200 for K and V of 100, plus 64, without
  // the alternate 512 pair.
  EXPECT_EQ((BlockLayout{{shape, SlotShape{64, 0}}}.block_bytes()), 200u + 64u);
}

TEST(HostFitTest, LoadSlotsCoverTheCopy) {
  std::vector<std::byte> memory(1 << 16);
  const KVCacheRegistration contiguous = layout(1024, 0, 1, 1024);
  const KVCacheRegistration adjacent = layout(1024, 1024, 2, 1024);
  const KVCacheRegistration split = layout(1024, 4096, 2, 1024);
  struct Case {
    const char* what;
    // A reference, so the layouts above must outlive the table.
    const KVCacheRegistration& r;
    RawBlock block;
    std::string error;  // empty: fits
  };
  // An adjacent pair is copied as one run of 2048 bytes, so pieces 64 bytes apart offer just the
  // first 1024. A split pair is checked per segment, unless a single segment has to hold both.
  const Case cases[] = {
      {"one segment, exact", contiguous, slot(memory, {1024}), ""},
      {"one segment, short", contiguous, slot(memory, {1023}), "layer l: block 3 holds 1023 host bytes where the copy needs 1024"},
      {"adjacent K V in two touching pieces", adjacent, slot(memory, {1024, 1024}), ""},
      {"adjacent K V in two apart pieces", adjacent, slot(memory, {1024, 1024}, 64),
       "layer l: block 3 holds 1024 host bytes where the copy needs 2048"},
      {"split, two segments", split, slot(memory, {1024, 1024}, 64), ""},
      {"split, short V", split, slot(memory, {1024, 512}), "layer l: block 3 holds 512 host bytes where the copy needs 1024"},
      {"split, one segment holding both", split, slot(memory, {2048}), ""},
      {"split, one short segment", split, slot(memory, {1024}), "layer l: block 3 holds 1024 host bytes where the copy needs 2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const common::TextStatus fits = check_load_slot_fits(c.block, c.r, "l", 3);
    EXPECT_EQ(fits ? std::string() : fits.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace nimbra::core::offload
