/*
 * Checks the ring's placement arithmetic and index rules without any file: blocks carry lengths
 * but no memory, and commit() is called by hand where a finished write would call it. Tests place
 * blocks in a chosen order and compare offsets, head, tail and lookups with hand-computed values.
 * Several tests delay or fail a commit to show that an old placement of a key cannot affect a
 * newer one. Sizes are multiples of 512 except where a refusal is wanted.
 */
#include "core/src/backing/ssd_ring_buffer.h"

#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"

namespace nimbra::core::backing {
namespace {

using common::BlockKey;
using common::testing_support::count_of;
using common::testing_support::LogCapture;

BlockKey key(std::uint8_t n) { return BlockKey{"ns", {n}}; }

// A block of one slot per length; the index never touches the bytes.
SealedBlockRef block_of(std::vector<std::uint64_t> slot_sizes, std::vector<std::int32_t> numa = {}) {
  std::vector<RawBlockRef> slots;
  for (std::uint64_t len : slot_sizes) {
    // The null pointer is enough because placement uses the lengths and nodes alone. Such a block
    // must not be given to code that reads its bytes.
    slots.push_back(std::make_shared<const RawBlock>(std::vector<Segment>{Segment{nullptr, 0, nullptr, len}}));
  }
  return std::make_shared<const SealedBlock>(std::move(numa), std::move(slots));
}

SsdRingBuffer ring_of(std::vector<std::uint64_t> capacities) {
  auto ring = SsdRingBuffer::new_sharded(capacities);
  EXPECT_TRUE(ring.has_value());
  return std::move(*ring);
}

// Places one block and returns its placement (asserting it was placed).
WriteInfo place(SsdRingBuffer& ring, const BlockKey& k, std::uint64_t size) {
  // The entry is left pending, so a test can decide when and how its write ends. On a refusal the
  // EXPECT fails and an empty WriteInfo is returned, which avoids reading from an empty list.
  auto placed = ring.prepare_batch({{k, block_of({size})}});
  EXPECT_EQ(placed.size(), 1u);
  return placed.empty() ? WriteInfo{} : std::move(placed.front());
}

void place_committed(SsdRingBuffer& ring, const BlockKey& k, std::uint64_t size) {
  WriteInfo w = place(ring, k, size);
  EXPECT_TRUE(ring.commit(k, w.shard, w.offset, true));
}

TEST(SsdRingBuffer, RefusesEmptyShardList) {
  auto ring = SsdRingBuffer::new_sharded({});
  ASSERT_FALSE(ring.has_value());
  EXPECT_EQ(ring.error(), "SSD cache needs at least one shard");
}

TEST(SsdRingBuffer, WrapAroundOverwritesOldestBlock) {
  SsdRingBuffer ring = ring_of({1024});
  // Expected values after each placement. The third block starts at 1024, which is file position
  // 1024 % 1024 = 0; the head moves to 1536 and the tail to 1536 - 1024 = 512.
  struct Step {
    std::uint64_t offset, file_offset, head, tail;
  } steps[] = {{0, 0, 512, 0}, {512, 512, 1024, 0}, {1024, 0, 1536, 512}};
  for (std::uint8_t i = 0; i < 3; ++i) {
    WriteInfo w = place(ring, key(i), 512);
    EXPECT_EQ(w.offset, steps[i].offset);
    EXPECT_EQ(w.file_offset, steps[i].file_offset);
    EXPECT_EQ(ring.shards()[0].head, steps[i].head);
    EXPECT_EQ(ring.shards()[0].tail, steps[i].tail);
    EXPECT_TRUE(ring.commit(key(i), w.shard, w.offset, true));
  }
  // Block 0 lies at offset 0, below the tail of 512, so its entry was erased. Block 1 at exactly
  // 512 is kept.
  EXPECT_FALSE(ring.get(key(0)).has_value());
  EXPECT_EQ(ring.index_size(), 2u);
  EXPECT_EQ(ring.get(key(1))->file_offset, 512u);
  EXPECT_EQ(ring.get(key(2))->file_offset, 0u);
}

TEST(SsdRingBuffer, BlockNeverCrossesEndOfFile) {
  SsdRingBuffer ring = ring_of({1536});
  place_committed(ring, key(0), 1024);
  // After the first block 1536 - 1024 = 512 bytes remain, too few for 1024, so the start skips to
  // 1536. The head becomes 2560 and the tail 2560 - 1536 = 1024, which evicts block 0.
  WriteInfo second = place(ring, key(1), 1024);
  EXPECT_EQ(second.offset, 1536u);
  EXPECT_EQ(second.file_offset, 0u);
  EXPECT_EQ(ring.shards()[0].head, 2560u);
  EXPECT_EQ(ring.shards()[0].tail, 1024u);
  EXPECT_FALSE(ring.get(key(0)).has_value());
  EXPECT_EQ(ring.index_size(), 1u);
}

TEST(SsdRingBuffer, RoundRobinSkipsUnplaceableBlocksWithoutUsingATurn) {
  LogCapture log;
  SsdRingBuffer ring = ring_of({1024, 1024, 1024});
  auto placed = ring.prepare_batch({{key(0), block_of({512})},
                                    {key(1), block_of({2048})},  // larger than a file
                                    {key(2), block_of({512})},
                                    {key(3), block_of({700})},  // off the 512-byte grid
                                    {key(4), block_of({512})},
                                    {key(5), block_of({512})}});
  ASSERT_EQ(placed.size(), 4u);
  // Keys 1 and 3 are refused before the turn advances, so key 2 still gets shard 1 and key 4 shard
  // 2. Key 5 then wraps round to shard 0.
  const std::uint32_t shards[] = {0, 1, 2, 0};
  const std::uint8_t keys[] = {0, 2, 4, 5};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(placed[i].shard, shards[i]);
    EXPECT_EQ(placed[i].key, key(keys[i]));
  }
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "SSD cache: dropping block BlockKey { namespace: \"ns\", hash: [1] }, "
                           "size 2048 exceeds shard capacity 1024"),
            1);
  EXPECT_EQ(count_of(text, "size 700 is not a multiple of 512"), 1);
  EXPECT_EQ(placed[0].size, 512u);
}

TEST(SsdRingBuffer, PlacementCarriesSlotLayout) {
  SsdRingBuffer ring = ring_of({8192});
  // The node list is shorter than the slot list: the second slot has no entry and is recorded with
  // node -1.
  auto placed = ring.prepare_batch({{key(0), block_of({1024, 512}, {1})}});
  ASSERT_EQ(placed.size(), 1u);
  ASSERT_EQ(placed[0].slots.size(), 2u);
  EXPECT_EQ(placed[0].slots[0], (SlotMeta{{1024}, 1024, 1}));
  EXPECT_EQ(placed[0].slots[1], (SlotMeta{{512}, 512, -1}));
  EXPECT_EQ(placed[0].size, 1536u);
  ASSERT_TRUE(placed[0].block);
}

TEST(SsdRingBuffer, IndexedKeyIsNotPlacedAgain) {
  SsdRingBuffer ring = ring_of({4096});
  place(ring, key(0), 512);            // pending
  place_committed(ring, key(1), 512);  // committed
  auto placed = ring.prepare_batch({{key(0), block_of({512})}, {key(1), block_of({512})},
                                    {key(2), block_of({512})}});
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].key, key(2));
  // Two blocks of 512 bytes precede it, so offset 1024 shows that the two skipped keys took up no
  // space.
  EXPECT_EQ(placed[0].offset, 1024u);
}

TEST(SsdRingBuffer, CommitSettlesOnlyPendingEntries) {
  LogCapture log;
  SsdRingBuffer ring = ring_of({4096});
  WriteInfo a = place(ring, key(0), 512);
  EXPECT_FALSE(ring.get(key(0)).has_value()) << "pending entries are not readable";
  EXPECT_TRUE(ring.commit(key(0), a.shard, a.offset, true));
  // Repeating a successful commit still returns true, because the result tells whether the entry
  // is committed; it also logs a warning.
  EXPECT_TRUE(ring.commit(key(0), a.shard, a.offset, true));
  EXPECT_TRUE(ring.get(key(0)).has_value());

  WriteInfo b = place(ring, key(1), 512);
  // A failed write removes the entry, so the key can be placed again later. Its bytes in the ring
  // are not handed back.
  EXPECT_FALSE(ring.commit(key(1), b.shard, b.offset, false));
  EXPECT_FALSE(ring.get(key(1)).has_value());
  EXPECT_EQ(ring.index_size(), 1u);
  EXPECT_FALSE(ring.commit(key(9), 0, 0, true)) << "unknown key";
  EXPECT_EQ(count_of(log.text(), "SSD commit: key already committed, ignoring"), 1);
}

TEST(SsdRingBuffer, CommitOfOverwrittenPlacementIsRefused) {
  SsdRingBuffer ring = ring_of({1024});
  WriteInfo first = place(ring, key(0), 512);
  place_committed(ring, key(1), 512);
  place_committed(ring, key(2), 512);  // overtakes key 0 while "in flight"
  // Key 2 moved the tail to 512 and evicted key 0 at offset 0, so this late success finds no entry
  // to settle.
  EXPECT_FALSE(ring.commit(key(0), first.shard, first.offset, true));
  EXPECT_FALSE(ring.get(key(0)).has_value());

  // Placed again, the old write's outcome must not settle the new placement.
  WriteInfo again = place(ring, key(0), 512);
  EXPECT_NE(again.offset, first.offset);
  EXPECT_FALSE(ring.commit(key(0), first.shard, first.offset, true));
  EXPECT_FALSE(ring.get(key(0)).has_value()) << "the new placement is still pending";
  EXPECT_TRUE(ring.commit(key(0), again.shard, again.offset, true));
  EXPECT_EQ(ring.get(key(0))->offset, again.offset);
}

// A key whose write failed in one shard stays in that shard's fifo; placed
// again in another shard, its new entry must survive when the first shard's
// ring overtakes the stale fifo position.
TEST(SsdRingBuffer, StaleFifoKeyNeverRemovesLiveEntryInAnotherShard) {
  SsdRingBuffer ring = ring_of({1024, 1024});
  WriteInfo failed = place(ring, key(7), 512);  // shard 0 @ 0
  ASSERT_EQ(failed.shard, 0u);
  EXPECT_FALSE(ring.commit(key(7), failed.shard, failed.offset, false));

  // The failed write had already used shard 0's turn, so the retry goes to shard 1. Both
  // placements have offset 0, which leaves the shard number as the one thing that tells them
  // apart.
  WriteInfo live = place(ring, key(7), 512);  // shard 1 @ 0
  ASSERT_EQ(live.shard, 1u);
  ASSERT_EQ(live.offset, 0u);
  EXPECT_TRUE(ring.commit(key(7), live.shard, live.offset, true));

  place_committed(ring, key(1), 512);  // shard 0 @ 512
  place_committed(ring, key(2), 512);  // shard 1 @ 512
  place_committed(ring, key(3), 512);  // shard 0 @ 1024: tail 512 passes the stale key
  EXPECT_EQ(ring.shards()[0].tail, 512u);
  EXPECT_EQ(ring.shards()[0].fifo.front().key, key(1));

  // Comparing key and offset alone would have erased this entry when shard 0 dropped its placement
  // at offset 0.
  auto entry = ring.get(key(7));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->shard, 1u);
  EXPECT_EQ(entry->offset, 0u);
}

// The same within one shard: the stale position is popped without touching
// the newer entry, and eviction does not stall behind it.
TEST(SsdRingBuffer, StaleFifoKeyInSameShardIsPoppedWithoutTouchingNewEntry) {
  SsdRingBuffer ring = ring_of({2048});
  WriteInfo failed = place(ring, key(7), 512);  // @0
  EXPECT_FALSE(ring.commit(key(7), failed.shard, failed.offset, false));
  place_committed(ring, key(1), 512);  // @512
  WriteInfo live = place(ring, key(7), 512);  // @1024
  EXPECT_TRUE(ring.commit(key(7), live.shard, live.offset, true));
  place_committed(ring, key(2), 512);  // @1536
  // The tail of 512 passes the failed placement at 0. The index now holds key 7 at 1024, so the
  // position is popped and the entry stays.
  place_committed(ring, key(3), 512);  // @2048: tail 512
  place_committed(ring, key(4), 512);  // @2560: tail 1024, key 1 evicted
  EXPECT_FALSE(ring.get(key(1)).has_value());
  EXPECT_EQ(ring.get(key(7))->offset, 1024u);
  EXPECT_EQ(ring.index_size(), 4u);  // keys 7, 2, 3, 4
  // The remaining placements start at 1024, 1536, 2048 and 2560. Key 7 at 1024 equals the tail and
  // therefore still counts as intact.
  EXPECT_EQ(ring.shards()[0].fifo.size(), 4u);
}

}  // namespace
}  // namespace nimbra::core::backing
