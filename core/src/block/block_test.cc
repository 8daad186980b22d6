/*
 * Tests how pinned segments become slot data and how slots become a sealed block. The fixture
 * makes one pinned allocation, and most tests cut segments from it at chosen offsets. The cases
 * then check shapes and K/V views, shared ownership of the allocation, saturating footprints, and
 * the filling and sealing of a block whose slots arrive out of order.
 */
#include <gtest/gtest.h>

#include "core/src/block/inflight_block.h"
#include "core/src/block/raw_block.h"
#include "core/src/block/sealed_block.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "core/src/pinned_pool/pinned_allocator.h"

namespace nimbra::core {
namespace {

using common::numa::NumaNode;

class BlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto allocator = PinnedAllocator::new_global(1 << 20, 1, {}, source_);
    ASSERT_TRUE(allocator.has_value());
    allocator_.emplace(std::move(*allocator));
    // 16384 bytes cover every piece the tests cut; the furthest one ends at 8192 + 2048 = 10240.
    buffer_ = allocator_->allocate(16384, NumaNode::UNKNOWN);
    ASSERT_TRUE(buffer_);
  }
  Segment piece(std::uint64_t offset, std::uint64_t len) {
    return Segment::cut(buffer_, buffer_->ptr() + offset, len);
  }

  // Members are destroyed in reverse order, so buffer_ lets go first, then allocator_, and
  // source_, which was passed to new_global, goes last.
  HostMemorySource source_;
  std::optional<PinnedAllocator> allocator_;
  PinnedAllocationRef buffer_;
};

// Each row builds one block and reads it back through LayerBlock. The three-piece row sums to 1024
// + 1000 + 512 = 2536, yet its view shows only the first two pieces. The row without pieces is
// kMany too, since only counts of one and two have their own shape.
TEST_F(BlockTest, ShapesAndLayerView) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // offset, len
    RawBlock::Shape shape;
    std::uint64_t size;
    bool has_v;
  } cases[] = {
      {{{0, 4096}}, RawBlock::Shape::kOne, 4096, false},
      {{{0, 2048}, {8192, 2048}}, RawBlock::Shape::kTwo, 4096, true},
      {{{0, 1024}, {4096, 1000}, {8192, 512}}, RawBlock::Shape::kMany, 2536, true},
      {{}, RawBlock::Shape::kMany, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    std::vector<Segment> segments;
    for (auto [offset, len] : c.pieces) segments.push_back(piece(offset, len));
    LayerBlock view(std::make_shared<const RawBlock>(std::move(segments)));
    EXPECT_EQ(view.raw()->shape(), c.shape);
    EXPECT_EQ(view.raw()->size(), c.size);
    // Fatal checks, because the optionals are dereferenced further down.
    ASSERT_EQ(view.v_ptr().has_value(), c.has_v);
    ASSERT_EQ(view.v_size().has_value(), c.has_v);
    // The remaining checks index c.pieces[0], so the empty row must stop here.
    if (c.pieces.empty()) {
      EXPECT_EQ(view.k_ptr(), nullptr);
      EXPECT_EQ(view.k_size(), 0u);
      continue;
    }
    EXPECT_EQ(view.k_ptr(), buffer_->ptr() + c.pieces[0].first);
    EXPECT_EQ(view.k_size(), c.pieces[0].second);
    if (c.has_v) {
      EXPECT_EQ(*view.v_ptr(), buffer_->ptr() + c.pieces[1].first);
      EXPECT_EQ(*view.v_size(), c.pieces[1].second);
    }
  }
  // Device addresses follow the host addresses within the allocation.
  const Segment s = piece(8192, 100);
  EXPECT_EQ(s.device_ptr, buffer_->device_ptr() + 8192);
}

TEST_F(BlockTest, SegmentConstructorsMatchTheList) {
  const auto same = [](const RawBlock& a, const RawBlock& b) {
    EXPECT_EQ(a.shape(), b.shape());
    EXPECT_EQ(a.size(), b.size());
    // A fatal failure leaves the lambda, so the loop cannot index past the shorter list.
    ASSERT_EQ(a.segments().size(), b.segments().size());
    for (std::size_t i = 0; i < a.segments().size(); ++i) {
      EXPECT_EQ(a.segments()[i].ptr, b.segments()[i].ptr);
      EXPECT_EQ(a.segments()[i].device_ptr, b.segments()[i].device_ptr);
      EXPECT_EQ(a.segments()[i].allocation, b.segments()[i].allocation);
      EXPECT_EQ(a.segments()[i].len, b.segments()[i].len);
    }
  };
  same(RawBlock(piece(0, 4096)), RawBlock(std::vector<Segment>{piece(0, 4096)}));
  same(RawBlock(piece(0, 2048), piece(8192, 1000)), RawBlock(std::vector<Segment>{piece(0, 2048), piece(8192, 1000)}));
  EXPECT_EQ(buffer_.use_count(), 1);  // the temporaries let go of the allocation
}

TEST_F(BlockTest, SegmentsKeepTheirAllocation) {
  // Watches the allocation without keeping it alive, so expiry shows when the last owner is gone.
  std::weak_ptr<PinnedAllocation> weak = buffer_;
  auto raw = std::make_shared<const RawBlock>(std::vector<Segment>{piece(0, 512)});
  buffer_.reset();
  EXPECT_FALSE(weak.expired());
  // The 512-byte piece keeps the whole allocation in use, so the full 16384 bytes are still
  // counted.
  EXPECT_EQ(allocator_->usage().used, 16384u);
  raw.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(allocator_->usage().used, 0u);
}

TEST_F(BlockTest, FootprintSaturates) {
  auto big = [](std::uint64_t len) {
    // A length without memory behind it is enough here, as the footprint is taken from sizes
    // alone.
    return std::make_shared<const RawBlock>(std::vector<Segment>{Segment{nullptr, 0, nullptr, len}});
  };
  SealedBlock normal({0, 0}, {big(4096), big(8192)});
  EXPECT_EQ(normal.footprint(), 12288u);
  // The plain sum would be 2^64 and wrap to 0; the footprint must stay at the maximum instead.
  SealedBlock huge({0, 0}, {big(UINT64_MAX - 10), big(11)});
  EXPECT_EQ(huge.footprint(), UINT64_MAX);
}

TEST_F(BlockTest, InflightBlockFillsOnceAndRefusesUnknownSlots) {
  InflightBlock block(3, InflightBlock::Clock::now());
  auto raw = std::make_shared<const RawBlock>(std::vector<Segment>{piece(0, 1024)});
  auto other = std::make_shared<const RawBlock>(std::vector<Segment>{piece(1024, 512)});
  EXPECT_EQ(block.fill(1, raw, 0), InflightBlock::Fill::kFilled);
  EXPECT_EQ(block.fill(1, other, 1), InflightBlock::Fill::kDuplicate);
  EXPECT_EQ(block.fill(3, other, 1), InflightBlock::Fill::kOutOfRange);
  EXPECT_EQ(block.fill(UINT64_MAX, other, 1), InflightBlock::Fill::kOutOfRange);
  // Only the first fill counted: 3 - 1 = 2 slots remain and the footprint is its 1024 bytes,
  // without the three refused pieces.
  EXPECT_EQ(block.remaining(), 2u);
  EXPECT_EQ(block.footprint(), 1024u);
  // Node -1 is also the value of an unfilled slot, so a slot counts as filled by its piece and not
  // by its node.
  EXPECT_EQ(block.fill(0, other, -1), InflightBlock::Fill::kFilled);
  EXPECT_EQ(block.fill(2, other, 1), InflightBlock::Fill::kFilled);
  ASSERT_TRUE(block.complete());
  const SealedBlockRef sealed = block.seal();
  // `other` sits in slots 0 and 2 and counts for each: 1024 + 512 + 512 = 2048.
  EXPECT_EQ(sealed->footprint(), 2048u);
  // Nodes come in slot order, not arrival order, and the refused duplicate left slot 1 at node 0.
  EXPECT_EQ(sealed->slot_numa(), (std::vector<std::int32_t>{-1, 0, 1}));
  ASSERT_EQ(sealed->slots().size(), 3u);
  EXPECT_EQ(sealed->slots()[1], raw);  // the first piece of slot 1 stayed
}

}  // namespace
}  // namespace nimbra::core
