/*
 * Checks which blocks a transfer lookup returns, in what order, and where it stops. The fixture
 * caches four small blocks, and since the lookup reads no more hashes than the cache holds blocks,
 * that four decides many of the expected results. Byte limits are derived from
 * transfer_block_record_bound instead of being written out. The last tests use tens of thousands
 * of hashes to show that repeats add neither results nor references.
 */
#include "core/src/storage/transfer_lookup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/cache/metrics_for_test.h"

namespace nimbra::core {
namespace {

using Hash = std::vector<std::uint8_t>;

// Two bytes long, which is the hash length passed to transfer_block_record_bound below.
Hash hash(std::uint8_t h) { return Hash{h, 7}; }

// The segments point at no memory: the tests look at keys, slot counts and references, never at
// contents.
SealedBlockRef block_of(std::size_t slots) {
  std::vector<RawBlockRef> raw;
  for (std::size_t i = 0; i < slots; ++i) {
    raw.push_back(std::make_shared<const RawBlock>(std::vector<Segment>{Segment{nullptr, 0, nullptr, 64}}));
  }
  return std::make_shared<const SealedBlock>(std::vector<std::int32_t>(slots, 0), std::move(raw));
}

// The views point into `hashes`, which must outlive the result.
std::vector<BlockHashView> views(const std::vector<Hash>& hashes) {
  return std::vector<BlockHashView>(hashes.begin(), hashes.end());
}

std::vector<Hash> hashes_of(const std::vector<std::uint8_t>& hs) {
  std::vector<Hash> out;
  for (std::uint8_t h : hs) out.push_back(hash(h));
  return out;
}

// A cache holding blocks 1 to 4 of namespace "ns", two slots each.
class TransferLookupTest : public ::testing::Test {
 protected:
  TransferLookupTest() : cache_(TinyLfuCache::new_unbounded(1 << 20, false, 1024), metrics_.core()) {
    std::vector<CacheEntry> entries;
    for (std::uint8_t h = 1; h <= 4; ++h) entries.emplace_back(common::BlockKey{"ns", hash(h)}, block_of(2));
    (void)cache_.batch_insert(std::move(entries));
  }

  std::vector<Hash> found_hashes(std::string_view ns, const std::vector<Hash>& asked,
                                 std::size_t limit = kTransferReplyByteLimit) {
    std::vector<Hash> out;
    // The list from views() is gone once the loop's range is built; that is fine because the
    // entries own their keys.
    for (const CacheEntry& entry : find_blocks_for_transfer(cache_, ns, views(asked), limit)) {
      EXPECT_EQ(entry.first.namespace_, ns);
      out.push_back(entry.first.hash);
    }
    return out;
  }

  testing_support::TestMetrics metrics_;
  ReadCache cache_;
};

TEST_F(TransferLookupTest, FindsCachedBlocksInRequestOrderWithinWhatTheCacheAndReplyHold) {
  // 12 + 2 hash bytes + 2 slots of 52 bytes = 118.
  const std::size_t record = transfer_block_record_bound(2, 2);
  std::vector<std::uint8_t> long_prefix;
  // 200 still fits in one byte, so all these hashes differ.
  for (int h = 1; h <= 200; ++h) long_prefix.push_back(static_cast<std::uint8_t>(h));
  struct Row {
    const char* name;
    std::string ns;
    std::vector<std::uint8_t> asked;
    std::size_t reply_limit;
    std::vector<std::uint8_t> want;
  };
  // With four blocks cached, {9, 8, 7, 6, 1} is cut before the 1, and {2, 2, 2, 2, 1} spends all
  // four looks on the 2. A limit of 235 takes one record of 118 and leaves 117, a byte too few for
  // the second.
  const Row rows[] = {
      {"all cached", "ns", {3, 1, 2}, kTransferReplyByteLimit, {3, 1, 2}},
      {"misses are absent", "ns", {9, 1, 9, 3}, kTransferReplyByteLimit, {1, 3}},
      {"another namespace", "other", {1, 2}, kTransferReplyByteLimit, {}},
      {"nothing asked", "ns", {}, kTransferReplyByteLimit, {}},
      {"a repeated hash once", "ns", {2, 2, 1, 2, 1}, kTransferReplyByteLimit, {2, 1}},
      {"a prefix longer than the cache", "ns", long_prefix, kTransferReplyByteLimit, {1, 2, 3, 4}},
      // Only as many hashes as the cache holds blocks are looked at.
      {"hits past the cache's size", "ns", {9, 8, 7, 6, 1}, kTransferReplyByteLimit, {}},
      {"repeats count toward that size", "ns", {2, 2, 2, 2, 1}, kTransferReplyByteLimit, {2}},
      {"a reply for two", "ns", {1, 2, 3}, 2 * record, {1, 2}},
      {"a byte short of two", "ns", {1, 2, 3}, 2 * record - 1, {1}},
      {"a reply too small for one", "ns", {1, 2}, record - 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(found_hashes(row.ns, hashes_of(row.asked), row.reply_limit), hashes_of(row.want));
  }
}

// The reply limit stops at the first block that does not fit, even when a
// later, smaller one would: the reply stays a run of the request.
TEST_F(TransferLookupTest, TheFirstBlockThatDoesNotFitEndsTheRun) {
  std::vector<CacheEntry> big;
  // Forty slots give a record of 12 + 2 + 40 * 52 = 2094 bytes.
  big.emplace_back(common::BlockKey{"ns", hash(5)}, block_of(40));
  (void)cache_.batch_insert(std::move(big));
  const std::size_t limit = transfer_block_record_bound(2, 2) + transfer_block_record_bound(2, 2);
  // Without the tight limit all three are found, so the shorter result below comes from the limit
  // and not from a miss.
  EXPECT_EQ(found_hashes("ns", hashes_of({1, 5, 2})), hashes_of({1, 5, 2}));
  // Block 1 leaves 118 of 236 bytes. Block 5 needs 2094 and ends the run, although block 2 would
  // have fitted exactly.
  EXPECT_EQ(found_hashes("ns", hashes_of({1, 5, 2}), limit), hashes_of({1}));
}

// One block listed many times is found, and so held, once.
TEST_F(TransferLookupTest, AHashListedManyTimesHoldsItsBlockOnce) {
  const std::vector<Hash> asked(50'000, hash(1));
  const std::vector<CacheEntry> found = find_blocks_for_transfer(cache_, "ns", views(asked));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].second.use_count(), 2);  // the cache and this list
}

// Many hashes under a large namespace: only as many as the cache holds are
// gathered, and nothing is built per hash.
TEST(FirstDistinctHashes, GathersNoMoreThanTheLimitAndSkipsRepeats) {
  // These hashes have no bytes at all, so they are equal and collapse into one.
  const std::vector<Hash> empty(20'000);
  EXPECT_EQ(first_distinct_hashes(views(empty), 4).size(), 1u);
  EXPECT_TRUE(first_distinct_hashes(views(empty), 0).empty());
  const std::vector<Hash> asked = hashes_of({1, 2, 1, 3, 2, 4, 5});
  // The limit applies before repeats are dropped: 1, 2, 1, 3, 2, 4 are looked at, the 5 is not,
  // and four distinct hashes remain.
  const std::vector<BlockHashView> distinct = first_distinct_hashes(views(asked), 6);
  ASSERT_EQ(distinct.size(), 4u);
  EXPECT_EQ(distinct[2].data(), asked[3].data());  // views into the request, in its order
  // A limit above the list's length is cut to the list, which leaves 1 to 5.
  EXPECT_EQ(first_distinct_hashes(views(asked), 100).size(), 5u);
}

TEST(FindBlocksForTransfer, ManyEmptyHashesUnderALargeNamespaceFindNothing) {
  testing_support::TestMetrics metrics;
  ReadCache cache(TinyLfuCache::new_unbounded(1 << 20, false, 1024), metrics.core());
  const std::string ns(64 << 10, 'n');
  std::vector<CacheEntry> entries;
  entries.emplace_back(common::BlockKey{ns, hash(1)}, block_of(1));
  (void)cache.batch_insert(std::move(entries));
  const std::vector<Hash> empty(20'000);
  EXPECT_TRUE(find_blocks_for_transfer(cache, ns, views(empty)).empty());
  const std::vector<Hash> one{hash(1)};
  // The control: the same large namespace does give a hit for the hash that is cached.
  EXPECT_EQ(find_blocks_for_transfer(cache, ns, views(one)).size(), 1u);
}

}  // namespace
}  // namespace nimbra::core
