/*
 * Exercises the buffer shapes and both grouping paths on real allocations from a small host-memory
 * pool. Each test builds layers over buffers from the fixture, runs them through
 * build_insert_entries or make_raw_block, and compares the resulting pointers with the
 * allocations' own addresses. Hashes are single bytes, so the expected entries can be read
 * straight from the lists.
 */
#include "core/src/lib/save_batch.h"

#include <gtest/gtest.h>

#include "common/src/error/fatal.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "core/src/pinned_pool/pinned_allocator.h"

namespace nimbra::core {
namespace {

using common::numa::NumaNode;

class SaveBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto allocator = PinnedAllocator::new_global(1 << 20, 1, {}, source_);
    ASSERT_TRUE(allocator.has_value());
    // The allocator exists only once creation has succeeded, hence the optional; the assertion
    // above stops a test from using an empty one.
    allocator_.emplace(std::move(*allocator));
  }
  PinnedAllocationRef alloc(std::uint64_t bytes) { return allocator_->allocate(bytes, NumaNode::UNKNOWN); }

  // Declared before allocator_, so it is destroyed after the allocator that was built on it.
  HostMemorySource source_;
  std::optional<PinnedAllocator> allocator_;
};

TEST_F(SaveBatchTest, SharedHashListsFollowTheListOrder) {
  RawSaveBatch batch{"ns", {}, 4, NumaNode(0)};
  // The slot ids, like the hashes below, are deliberately out of numeric order, so sorted output
  // would fail the checks.
  for (std::uint64_t slot : {2, 0}) {
    batch.layers.push_back(RawSaveLayer{{LayerAlloc::contiguous(alloc(3 * 1024))}, {{3}, {1}, {2}}, slot, 1024});
  }
  const InsertEntries entries = offload::build_insert_entries(batch);
  ASSERT_EQ(entries.entries.size(), 3u);
  EXPECT_EQ(entries.entries[0].first, (common::BlockKey{"ns", {3}}));
  EXPECT_EQ(entries.entries[2].first, (common::BlockKey{"ns", {2}}));
  const auto& pieces = entries.entries[1].second;
  ASSERT_EQ(pieces.size(), 2u);
  // Pieces follow the order of the layers in the batch, not that of the slot ids.
  EXPECT_EQ(pieces[0].first, 2u);
  EXPECT_EQ(pieces[1].first, 0u);
  // Block 1 of a contiguous buffer sits one block slot in.
  const auto& layer0 = std::get<LayerAlloc::Contiguous>(batch.layers[0].allocs[0].shape());
  EXPECT_EQ(pieces[0].second->segments()[0].ptr, layer0.alloc->ptr() + 1024);
  EXPECT_EQ(pieces[0].second->segments()[0].device_ptr, layer0.alloc->device_ptr() + 1024);
  // 2 layers of 3 blocks each make 6 slots of 1024 bytes.
  EXPECT_EQ(entries.bytes, 6u * 1024);
  EXPECT_EQ(entries.block_slots, 6u);
}

TEST_F(SaveBatchTest, DifferingHashListsAreGroupedPerHash) {
  RawSaveBatch batch{"ns", {}, 2, NumaNode(0)};
  batch.layers.push_back(RawSaveLayer{{LayerAlloc::contiguous(alloc(2048))}, {{1}, {2}}, 0, 1024});
  batch.layers.push_back(RawSaveLayer{{LayerAlloc::contiguous(alloc(2048))}, {{2}, {3}}, 1, 1024});
  const InsertEntries entries = offload::build_insert_entries(batch);
  ASSERT_EQ(entries.entries.size(), 3u);
  for (const auto& [key, pieces] : entries.entries) {
    // Only hash 2 is in both lists and so collects two pieces; 1 and 3 get one each.
    const std::size_t expected = key.hash[0] == 2 ? 2 : 1;
    EXPECT_EQ(pieces.size(), expected) << int(key.hash[0]);
  }
}

TEST_F(SaveBatchTest, SplitAndBlockwiseBuffers) {
  auto k = alloc(2 * 4096);
  auto v = alloc(2 * 4096);
  // k and v are copied in, so the test can still compare against them afterwards.
  const LayerAlloc split = LayerAlloc::split(k, v, 4096);
  const RawBlockRef piece = split.make_raw_block(1, 2 * 4096);
  ASSERT_EQ(piece->shape(), RawBlock::Shape::kTwo);
  EXPECT_EQ(piece->segments()[0].ptr, k->ptr() + 4096);
  EXPECT_EQ(piece->segments()[1].ptr, v->ptr() + 4096);
  EXPECT_EQ(piece->segments()[1].len, 4096u);
  // The piece names the V allocation itself, not just an address inside it.
  EXPECT_EQ(piece->segments()[1].allocation, v);
  EXPECT_EQ(piece->size(), 8192u);

  // Blockwise: block j from allocation j at index 0.
  auto a0 = alloc(1024), a1 = alloc(1024);
  RawSaveBatch batch{"ns", {}, 1, NumaNode(0)};
  batch.layers.push_back(
      RawSaveLayer{{LayerAlloc::contiguous(a0), LayerAlloc::contiguous(a1)}, {{1}, {2}}, 0, 1024});
  const InsertEntries entries = offload::build_insert_entries(batch);
  ASSERT_EQ(entries.entries.size(), 2u);
  // Entry 1 has to start at a1; reading it as slot 1 of a0 would point 1024 bytes past the start
  // of the wrong buffer.
  EXPECT_EQ(entries.entries[1].second[0].second->segments()[0].ptr, a1->ptr());
}

TEST_F(SaveBatchTest, MalformedLayersAreNotReadOutOfBounds) {
  RawSaveBatch batch{"ns", {}, 1, NumaNode(0)};
  // Three blocks, two buffers: the third block has none and is skipped.
  batch.layers.push_back(
      RawSaveLayer{{LayerAlloc::contiguous(alloc(512)), LayerAlloc::contiguous(alloc(512))}, {{1}, {2}, {3}}, 0, 512});
  EXPECT_EQ(offload::build_insert_entries(batch).entries.size(), 2u);
  // A block past the end of its buffer is a broken invariant.
  const LayerAlloc small = LayerAlloc::contiguous(alloc(512));
  // The address 512 bytes in does not wrap but lies just past the buffer.
  EXPECT_THROW((void)small.make_raw_block(1, 512), common::InternalFault);
  // Here the product of index and block size already overflows 64 bits.
  EXPECT_THROW((void)small.make_raw_block(UINT64_MAX, 512), common::InternalFault);
}

}  // namespace
}  // namespace nimbra::core
