/*
 * Exercises the block cache through ReadCache, and the admission sketch on its own. Tests on
 * CachePolicyTest run once per policy and assert what must hold under both, while those on
 * CacheTest turn admission on and check its decisions. The cache tests insert fake blocks, look
 * them up or remove them, and then compare outcomes, recency order or metric sums with values
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include "core/src/cache/cache_policy_for_test.h"
#include "core/src/cache/metrics_for_test.h"
#include "core/src/cache/read_cache.h"
#include "core/src/cache/tiny_lfu.h"

namespace nimbra::core {
namespace {

using common::BlockKey;

// The hash has two bytes, so that a one-byte hash can serve as a strict prefix of a stored one.
BlockKey key(std::uint8_t h, std::string ns = "ns") { return BlockKey{std::move(ns), {h, 7}}; }

// The segment has a length but no memory behind it, so these blocks may be counted and compared
// but their bytes must not be read. The footprint comes from the summing constructor.
SealedBlockRef block(std::uint64_t footprint) {
  auto raw = std::make_shared<const RawBlock>(std::vector<Segment>{Segment{nullptr, 0, nullptr, footprint}});
  return std::make_shared<const SealedBlock>(std::vector<std::int32_t>{0}, std::vector<RawBlockRef>{raw});
}

// The hash bytes of key(h) for each h, and views of them.
std::vector<std::vector<std::uint8_t>> hashes(std::initializer_list<std::uint8_t> hs) {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto h : hs) out.push_back(key(h).hash);
  return out;
}

// The views borrow the bytes of hs, which must outlive them. Passing a temporary from hashes() is
// fine within a single call expression, because it lives until that expression ends.
std::vector<BlockHashView> views(const std::vector<std::vector<std::uint8_t>>& hs) {
  return std::vector<BlockHashView>(hs.begin(), hs.end());
}

std::vector<BlockKey> keys(std::initializer_list<std::uint8_t> hs) {
  std::vector<BlockKey> out;
  for (auto h : hs) out.push_back(key(h));
  return out;
}

class CacheTest : public ::testing::Test {
 protected:
  // With admission, a sketch sized for 1,024 items, so that hash collisions
  // (with which the sketch may refuse a key these tests expect it to take)
  // are out of the picture.
  ReadCache make(bool admission) {
    return ReadCache(TinyLfuCache::new_unbounded(1 << 20, admission, 1024), metrics_.core());
  }
  // The cache keeps a reference to these instruments, so they live in the fixture and outlast the
  // caches local to each test body. Each test gets a new fixture, so its sums start at zero.
  testing_support::TestMetrics metrics_;
};

// What must hold under either policy.
class CachePolicyTest : public CacheTest, public ::testing::WithParamInterface<testing_support::CachePolicy> {
 protected:
  ReadCache make_for_policy() { return make(testing_support::lfu_admission(GetParam())); }
};
INSTANTIATE_TEST_SUITE_P(Policies, CachePolicyTest, testing_support::all_cache_policies(),
                         testing_support::cache_policy_name);

// The hint is the expected size of one item, and the sample size in these rows is eight times the
// item count. For example, 30 GiB with a 1 MiB hint gives 30,720 items and a sample of 245,760.
TEST(TinyLfu, Dimensions) {
  struct Case {
    std::uint64_t capacity;
    std::optional<std::uint64_t> hint;
    std::uint64_t width, depth, sample;
  } cases[] = {
      {30ull << 30, std::nullopt, 653, 8, 1920},
      {30ull << 30, 1 << 20, 83506, 15, 245760},
      {1 << 20, std::nullopt, 16, 2, 8},
      {30ull << 30, 0, 653, 8, 1920},  // a zero hint counts as none
      {1ull << 30, 1 << 10, 2850326, 20, 8388608},  // 2^20 items: the bound itself
      // A one-byte hint over 30 GiB would ask for 3 TB of counters: bounded
      // to the sketch of 2^20 items.
      {30ull << 30, 1, 2850326, 20, 8388608},
      {~0ull, 1, 2850326, 20, 8388608},
  };
  for (const auto& c : cases) {
    // c must be bound by reference: its address minus the start of the array gives the row number.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    auto cache = TinyLfuCache::new_unbounded(c.capacity, true, c.hint);
    ASSERT_NE(cache.sketch(), nullptr);
    const auto& d = cache.sketch()->dimensions();
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.depth, c.depth);
    EXPECT_EQ(d.sample_size, c.sample);
  }
  EXPECT_EQ(TinyLfuCache::new_unbounded(1 << 20, false, std::nullopt).sketch(), nullptr);
}

TEST(TinyLfu, SaturatesAndHalvesOnSchedule) {
  TinyLfu sketch(40);  // sample size 320
  ASSERT_EQ(sketch.dimensions().sample_size, 320u);
  const std::uint64_t a = sketch.digest(key(1));
  const std::uint64_t b = sketch.digest(key(2));
  EXPECT_EQ(sketch.estimate(a), 0);
  // 320 increments exceed what a counter holds but only just fill the sample, so saturation shows
  // before any halving.
  for (int i = 0; i < 320; ++i) sketch.incr(a);
  EXPECT_EQ(sketch.estimate(a), 255);  // saturated, not wrapped
  EXPECT_EQ(sketch.additions(), 320u);
  sketch.incr(a);  // finds 320 counted: halves to 127 first, then counts itself
  EXPECT_EQ(sketch.estimate(a), 128);
  // The increment that triggers a halving is not itself counted as an addition.
  EXPECT_EQ(sketch.additions(), 0u);
  // These bring the additions from 0 to 320 without passing the limit, so the count of a stays at
  // 128 until the next increment halves it.
  for (int i = 0; i < 320; ++i) sketch.incr(b);
  EXPECT_EQ(sketch.estimate(a), 128);
  sketch.incr(b);  // the next halving, sample size + 1 increments later
  EXPECT_EQ(sketch.estimate(a), 64);
}

TEST_P(CachePolicyTest, LeastRecentFirstOrder) {
  ReadCache cache = make_for_policy();
  std::vector<CacheEntry> entries;
  // With admission on, each new key arrives with one count, the same as key 1 at the front, and a
  // tie is admitted. All three therefore go in under both policies.
  for (std::uint8_t h : {1, 2, 3}) entries.emplace_back(key(h), block(100));
  const auto outcomes = cache.batch_insert(std::move(entries));
  EXPECT_EQ(outcomes, std::vector<CacheInsertOutcome>(3, CacheInsertOutcome::kInserted));
  EXPECT_EQ(cache.keys_in_order(), keys({1, 2, 3}));
  EXPECT_EQ(metrics_.sum("nimbra_cache_block_insertions"), 3);
  EXPECT_EQ(metrics_.sum("nimbra_cache_resident_bytes"), 300);

  const auto probe = hashes({1});
  EXPECT_EQ(cache.contains_hashes("ns", views(probe)), std::vector<bool>{true});
  EXPECT_EQ(cache.keys_in_order(), keys({1, 2, 3}));  // contains does not touch
  // Key 9 is absent and is skipped without ending the lookup. Touching 1 and then 2 turns the
  // order 1, 2, 3 into 3, 1, 2.
  const auto found = cache.get_blocks(keys({1, 9, 2}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, key(1));
  EXPECT_EQ(found[1].first, key(2));
  EXPECT_EQ(cache.keys_in_order(), keys({3, 1, 2}));  // hits moved to the recent end

  const auto evicted = cache.take_least_recent(2);
  ASSERT_EQ(evicted.size(), 2u);
  EXPECT_EQ(evicted[0].first, key(3));
  EXPECT_EQ(evicted[1].first, key(1));
  EXPECT_EQ(cache.size(), 1u);
  // Asking for more than the cache holds returns what is left, and an empty cache returns an empty
  // list.
  EXPECT_EQ(cache.take_least_recent(64).size(), 1u);
  EXPECT_TRUE(cache.take_least_recent(64).empty());
}

TEST_P(CachePolicyTest, AlreadyPresentKeepsTheFirstBlock) {
  ReadCache cache = make_for_policy();
  const SealedBlockRef first = block(100);
  std::vector<CacheEntry> entries;
  entries.emplace_back(key(1), first);
  entries.emplace_back(key(2), block(100));
  // The odd footprint makes a wrong replacement visible: the resident bytes would no longer be 100
  // + 100 = 200. The duplicate must not refresh key 1 either, so the order stays 1, 2.
  entries.emplace_back(key(1), block(555));
  const auto outcomes = cache.batch_insert(std::move(entries));
  EXPECT_EQ(outcomes[2], CacheInsertOutcome::kAlreadyPresent);
  EXPECT_EQ(cache.keys_in_order(), keys({1, 2}));
  EXPECT_EQ(metrics_.sum("nimbra_cache_resident_bytes"), 200);
  EXPECT_EQ(metrics_.sum("nimbra_cache_block_insertions"), 2);
  // This compares handles, so it passes only for the very same block object, not an equal one.
  EXPECT_EQ(cache.get_blocks(keys({1}))[0].second, first);
}

TEST_F(CacheTest, AdmissionRefusesColdKeysUntilTheyCatchUp) {
  ReadCache cache = make(true);
  std::vector<CacheEntry> first;
  first.emplace_back(key(1), block(10));
  EXPECT_EQ(cache.batch_insert(std::move(first))[0], CacheInsertOutcome::kInserted);  // empty map
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cache.get_blocks(keys({1})).size(), 1u);  // front: 4 counts

  std::vector<CacheInsertOutcome> seen;
  // A refused offer still counts for key 2. Its count runs 1, 2, 3 against the 4 of key 1 and is
  // refused, then reaches 4 and is admitted on the tie.
  for (int i = 0; i < 4; ++i) {
    std::vector<CacheEntry> offer;
    offer.emplace_back(key(2), block(10));
    seen.push_back(cache.batch_insert(std::move(offer))[0]);
  }
  EXPECT_EQ(seen, (std::vector<CacheInsertOutcome>{
                      CacheInsertOutcome::kRejected, CacheInsertOutcome::kRejected,
                      CacheInsertOutcome::kRejected, CacheInsertOutcome::kInserted}));
  EXPECT_EQ(metrics_.sum("nimbra_cache_block_admission_rejections"), 3);
  EXPECT_EQ(metrics_.sum("nimbra_cache_resident_bytes"), 20);
  // Admitting key 2 does not push key 1 out; the front key only sets the count to match.
  EXPECT_EQ(cache.keys_in_order(), keys({1, 2}));
}

TEST_P(CachePolicyTest, PrefixStopsAtTheFirstMiss) {
  ReadCache cache = make_for_policy();
  std::vector<CacheEntry> entries;
  // Key 2 is left out to make a gap in the probe 1, 2, 3 below.
  for (std::uint8_t h : {1, 3, 4}) entries.emplace_back(key(h), block(1));
  (void)cache.batch_insert(std::move(entries));
  const auto probe = hashes({1, 2, 3});
  const auto prefix = cache.get_prefix_blocks("ns", views(probe));
  EXPECT_EQ(prefix.hits, 1u);
  EXPECT_EQ(prefix.blocks.size(), 1u);
  EXPECT_EQ(cache.keys_in_order(), keys({3, 4, 1}));  // 3 was not looked at
  const auto all = cache.get_prefix_blocks("ns", views(hashes({3, 4, 1})));
  EXPECT_EQ(all.hits, 3u);
  EXPECT_EQ(cache.get_prefix_blocks("ns", {}).hits, 0u);
  // Keys differing only in the namespace are different keys.
  EXPECT_EQ(cache.get_prefix_blocks("other", views(hashes({1}))).hits, 0u);
}

// The lookups over (namespace, hash bytes) find and touch exactly the stored
// keys with those bytes.
TEST_P(CachePolicyTest, HashViewLookupsFindExactlyTheStoredKeys) {
  ReadCache cache = make_for_policy();
  std::vector<CacheEntry> entries;
  for (std::uint8_t h : {1, 3, 4}) entries.emplace_back(key(h), block(1));
  (void)cache.batch_insert(std::move(entries));
  const auto probe = hashes({1, 2, 3});
  const auto prefix = cache.get_prefix_blocks("ns", views(probe));
  EXPECT_EQ(prefix.hits, 1u);
  ASSERT_EQ(prefix.blocks.size(), 1u);
  // This lookup touches key 1 again, but it is already the most recent, so the order checked next
  // is unaffected.
  EXPECT_EQ(prefix.blocks[0], cache.get_blocks(keys({1}))[0].second);
  EXPECT_EQ(cache.keys_in_order(), keys({3, 4, 1}));  // 3 was not looked at
  // Touching all keys in their current order moves each to the back in turn and ends with the same
  // order.
  EXPECT_EQ(cache.get_prefix_blocks("ns", views(hashes({3, 4, 1}))).hits, 3u);
  EXPECT_EQ(cache.keys_in_order(), keys({3, 4, 1}));
  EXPECT_EQ(cache.get_prefix_blocks("ns", views(hashes({4}))).hits, 1u);
  EXPECT_EQ(cache.keys_in_order(), keys({3, 1, 4}));
  EXPECT_EQ(cache.get_prefix_blocks("ns", {}).hits, 0u);
  EXPECT_EQ(cache.get_prefix_blocks("other", views(hashes({1}))).hits, 0u);
  const std::vector<std::uint8_t> shorter{1};  // a prefix of the stored hash {1, 7}
  // Equal leading bytes are not enough for a match, because the lengths must agree too.
  EXPECT_EQ(cache.get_prefix_blocks("ns", std::vector<BlockHashView>{shorter}).hits, 0u);

  const auto asked = hashes({1, 2, 4});
  EXPECT_EQ(cache.contains_hashes("ns", views(asked)), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(cache.contains_hashes("other", views(asked)), std::vector<bool>(3, false));
  EXPECT_EQ(cache.keys_in_order(), keys({3, 1, 4}));  // contains does not touch
}

TEST_F(CacheTest, HashViewHitsCountForAdmission) {
  ReadCache cache = make(true);
  std::vector<CacheEntry> first;
  first.emplace_back(key(1), block(10));
  ASSERT_EQ(cache.batch_insert(std::move(first))[0], CacheInsertOutcome::kInserted);
  // The bytes are held in a named vector because the views built in the loop only borrow them.
  const std::vector<std::uint8_t> hash = key(1).hash;
  // Three hits and the insertion give key 1 its 4 counts, which shows that prefix lookups feed the
  // sketch as well.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cache.get_prefix_blocks("ns", std::vector<BlockHashView>{hash}).hits, 1u);
  std::vector<CacheInsertOutcome> seen;
  for (int i = 0; i < 4; ++i) {
    std::vector<CacheEntry> offer;
    offer.emplace_back(key(2), block(10));
    seen.push_back(cache.batch_insert(std::move(offer))[0]);
  }
  // As with hits through get_blocks: the front holds 4 counts.
  EXPECT_EQ(seen, (std::vector<CacheInsertOutcome>{
                      CacheInsertOutcome::kRejected, CacheInsertOutcome::kRejected,
                      CacheInsertOutcome::kRejected, CacheInsertOutcome::kInserted}));
}

TEST_P(CachePolicyTest, RemoveAllDrainsLeastRecentFirst) {
  ReadCache cache = make_for_policy();
  EXPECT_TRUE(cache.remove_all().empty());
  std::vector<CacheEntry> entries;
  for (std::uint8_t h : {1, 2}) entries.emplace_back(key(h), block(1));
  (void)cache.batch_insert(std::move(entries));
  (void)cache.get_blocks(keys({1}));
  // The lookup of key 1 moved it behind key 2, so the drain order differs from the insertion
  // order.
  const auto drained = cache.remove_all();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].first, key(2));
  EXPECT_EQ(drained[1].first, key(1));
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace nimbra::core
