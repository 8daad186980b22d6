/*
 * Checks the remote block fetch in two stages: first its planning functions, called directly with
 * hand-built peer replies, then whole fetches through an RdmaFetchStore wired to a fake peer, a
 * fake RDMA engine, a fake MetaServer and a real pinned pool. In the second stage a test builds
 * the store, sets the reply the fake peer will give, runs the fetch to its end on the test thread,
 * and then compares bytes, log text, metrics, pool usage and the fakes' call counters. Lock
 * releases and the return of slabs can happen after a fetch has returned, so those are polled for
 * rather than read once. The fakes are shared with the runtime's threads, which is why their
 * recorded lists are read under a lock. Most state lives in the fixture and accumulates within one
 * test, so tables of rows compare against running counts or values taken beforehand.
 */
#include "core/src/backing/rdma_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/src/runtime/runtime.h"
#include "core/src/backing/rdma_fetch_fakes_for_test.h"
#include "core/src/cache/metrics_for_test.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "common/src/logging/log_capture_for_test.h"
#include "core/src/pinned_pool/pinned_allocator.h"

namespace nimbra::core::backing {
namespace {

using namespace std::chrono_literals;
using common::numa::NumaNode;
using common::testing_support::LogCapture;
using testing_support::FakeFetchEngine;
using testing_support::FakeMetaServer;
using testing_support::FakePeerBlock;
using testing_support::FakePeerClient;
using testing_support::layout_of;
using testing_support::make_block;
using testing_support::make_shaped_block;
namespace rt = common::rt;

// Polls a condition that another thread will make true. The loop sleeps 1 ms up to 20,000 times,
// so a failing check takes at least 20 s to report. The condition is evaluated once more for the
// result, so it must have no side effects and must stay true once reached; a value that flickers
// could be seen in the loop and still be reported as false.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

// The bytes of a fetched block, slots in order, segments in order.
std::vector<std::uint8_t> bytes_of(const SealedBlock& block) {
  std::vector<std::uint8_t> out;
  for (const RawBlockRef& slot : block.slots()) {
    for (const Segment& s : slot->segments()) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(s.ptr);
      out.insert(out.end(), p, p + s.len);
    }
  }
  return out;
}
// Flattens the peer's side in the order the other overload gives for a rebuilt block, K then V
// within each slot, so the two results can be compared directly. An empty V adds nothing, which
// matches a rebuilt slot with a K segment alone. The loop runs over the K parts and indexes V with
// the same number, so a block needs a V entry, possibly empty, for each K.
std::vector<std::uint8_t> bytes_of(const FakePeerBlock& block) {
  std::vector<std::uint8_t> out;
  for (std::size_t s = 0; s < block.k.size(); ++s) {
    out.insert(out.end(), block.k[s].begin(), block.k[s].end());
    out.insert(out.end(), block.v[s].begin(), block.v[s].end());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pure parts.

TEST(RdmaFetchPlan, ReadTimeLimitEndsBeforeThePeersLock) {
  // The rows sit on both sides of the two places where the rule changes. At 71 s the limit is 71 -
  // 60 = 11 s, while at 70 s it drops to the fixed 10 s. At 20 s half the lock equals 10 s, and
  // below that half the lock is the smaller value: 13 s gives 6,500 ms. The largest 32-bit lock
  // time needs 64-bit arithmetic, since its value in milliseconds no longer fits 32 bits.
  struct Row {
    std::uint32_t lock;
    std::chrono::milliseconds limit;
  } rows[] = {{120, 60s}, {71, 11s}, {70, 10s}, {60, 10s}, {30, 10s}, {20, 10s},
              {13, 6500ms}, {1, 500ms}, {0, 0ms}, {UINT32_MAX, std::chrono::seconds(UINT32_MAX - 60ull)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lock);
    EXPECT_EQ(read_time_limit(row.lock), row.limit);
    // A lock of 0 s gives a limit of 0 ms, which cannot be strictly less than the lock, so that
    // row is left out of this comparison.
    if (row.lock > 0) EXPECT_LT(read_time_limit(row.lock), std::chrono::seconds(row.lock));
  }
}

// The two index fields refer to positions in the reply and stay at SIZE_MAX when that cause did
// not end the list. In the byte limit row, two blocks take 20 of the 25 bytes and a third would
// need 30, so two are accepted. The row with a huge first block also differs from the layout, yet
// reports just the limit, because the limit is checked before the layout.
TEST(RdmaFetchPlan, AcceptsOnlyTheLeadingBlocksThatAreTheHashesAskedOfTheLayout) {
  // Builds a block of one slot whose V has neither address nor size, so the bytes it makes the
  // fetch read are exactly its K size.
  auto block = [](std::uint8_t h, std::uint64_t k) {
    return PeerBlock{Hash{h}, {PeerSlot{0x1000, k, 0, 0, 0}}};
  };
  const std::vector<Hash> asked = {{1}, {2}, {3}};
  const BlockLayout layout{{{10, 0}}};
  struct Row {
    const char* name;
    std::vector<PeerBlock> reply;
    std::uint64_t limit;
    std::size_t count;
    std::size_t mismatch;
    bool over;
    std::size_t foreign;
  } rows[] = {
      {"in order", {block(1, 10), block(2, 10), block(3, 10)}, UINT64_MAX, 3, SIZE_MAX, false, SIZE_MAX},
      {"missing tail", {block(1, 10)}, UINT64_MAX, 1, SIZE_MAX, false, SIZE_MAX},
      {"reordered", {block(2, 10), block(1, 10)}, UINT64_MAX, 0, 0, false, SIZE_MAX},
      {"unasked in the middle", {block(1, 10), block(9, 10), block(3, 10)}, UINT64_MAX, 1, 1, false, SIZE_MAX},
      {"more blocks than asked", {block(1, 10), block(2, 10), block(3, 10), block(4, 10)}, UINT64_MAX, 3, 3, false,
       SIZE_MAX},
      {"byte limit", {block(1, 10), block(2, 10), block(3, 10)}, 25, 2, SIZE_MAX, true, SIZE_MAX},
      {"first block too big", {block(1, UINT64_MAX)}, 1 << 20, 0, SIZE_MAX, true, SIZE_MAX},
      {"another layout in the middle", {block(1, 10), block(2, 11), block(3, 10)}, UINT64_MAX, 1, SIZE_MAX, false, 1},
      {"another layout first", {block(1, 9)}, UINT64_MAX, 0, SIZE_MAX, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AcceptedBlocks got = accept_reply_blocks(row.reply, asked, row.limit, layout);
    EXPECT_EQ(got.count, row.count);
    EXPECT_EQ(got.mismatch, row.mismatch);
    EXPECT_EQ(got.over_limit, row.over);
    EXPECT_EQ(got.foreign, row.foreign);
    // Blocks in the accepted prefix have passed the layout check and so read 10 bytes apiece. This
    // also proves that the block which ended the list added nothing to the sum, even when it was
    // the one that went over the limit.
    EXPECT_EQ(got.read_bytes, 10 * row.count);
  }
}

// Hashes are compared as whole byte strings: {1, 2} and {1} are different, and an empty hash is a
// value like the others, kept at its first place and dropped when repeated. In the third row the
// order 1, 2, 1, 3, 2, 1 becomes 1, 2, 3, which is the order of first appearance.
TEST(RdmaFetchPlan, DistinctHashesKeepTheFirstOfEachInOrder) {
  struct Row {
    std::vector<Hash> hashes;
    std::vector<Hash> distinct;
  } rows[] = {
      {{}, {}},
      {{{1}, {2}, {3}}, {{1}, {2}, {3}}},
      {{{1}, {2}, {1}, {3}, {2}, {1}}, {{1}, {2}, {3}}},
      {{{7}, {7}, {7}}, {{7}}},
      {{{1, 2}, {1}, {1, 2}, {}, {}}, {{1, 2}, {1}, {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.hashes));
    EXPECT_EQ(distinct_hashes(row.hashes), row.distinct);
  }
}

// A block is read only when every slot holds what a save of the loader keeps:
// the slot count, K, and V (present or not, and its size).
TEST(RdmaFetchPlan, BlocksOfAnotherLayoutAreNamedWithWhatDiffers) {
  // Slot 0 expects 64 bytes of K and 64 of V, and slot 1 expects 128 bytes of K alone. Equal
  // totals are not enough: a slot 0 with 128 contiguous bytes is refused although 64 + 64 is the
  // same amount. A V with a size but a null address counts as absent, since the fetch would not
  // read it; that is a mismatch in slot 0 and a match in slot 1.
  const BlockLayout layout{{{64, 64}, {128, 0}}};
  auto block = [](std::vector<PeerSlot> slots) { return PeerBlock{Hash{1}, std::move(slots)}; };
  const PeerSlot split{0x1000, 64, 0x2000, 64, 0};
  const PeerSlot whole{0x3000, 128, 0, 0, 0};
  struct Row {
    const char* name;
    PeerBlock block;
    const char* reason;  // nullptr: it matches
  } rows[] = {
      {"the layout", block({split, whole}), nullptr},
      {"a V size without address reads nothing", block({split, PeerSlot{0x3000, 128, 0, 77, 0}}), nullptr},
      {"other K size", block({PeerSlot{0x1000, 32, 0x2000, 64, 0}, whole}),
       "slot 0: K of 32 bytes where 64 are expected"},
      {"other V size", block({PeerSlot{0x1000, 64, 0x2000, 65, 0}, whole}),
       "slot 0: V of 65 bytes where 64 are expected"},
      {"no V part", block({PeerSlot{0x1000, 64, 0, 0, 0}, whole}), "slot 0: no V part where 64 bytes are expected"},
      {"V without address", block({PeerSlot{0x1000, 64, 0, 64, 0}, whole}),
       "slot 0: no V part where 64 bytes are expected"},
      {"a V part where none is", block({split, PeerSlot{0x3000, 128, 0x4000, 8, 0}}),
       "slot 1: a V part of 8 bytes where none is expected"},
      {"contiguous where split", block({PeerSlot{0x1000, 128, 0, 0, 0}, whole}),
       "slot 0: K of 128 bytes where 64 are expected"},
      {"too few slots", block({split}), "1 slots where 2 are expected"},
      {"too many slots", block({split, whole, whole}), "3 slots where 2 are expected"},
      {"no slots", block({}), "0 slots where 2 are expected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string> got = layout_mismatch(row.block, layout);
    if (row.reason == nullptr) {
      // The value is dereferenced only when the expectation fails, which is when it holds a
      // reason; the streamed part of a passing gtest expectation is not evaluated.
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, row.reason);
    }
  }
}

// What is asked: never more than the byte limit takes (the peer would lock
// blocks that are never read), in requests whose replies fit the peer's
// message limit.
TEST(RdmaFetchPlan, TheFetchAsksWhatTheLimitTakesInRepliesThatFit) {
  const BlockLayout layout{std::vector<SlotShape>(80, SlotShape{16, 16})};  // 2,560 bytes a block
  // All the hashes are equal here, and the plan still counts 40,000 blocks. Planning takes the
  // list as it is given, so repeats have to be removed with distinct_hashes beforehand.
  std::vector<Hash> hashes(40000, Hash(16, 7));
  // A reply of 80-slot blocks with 16-byte hashes: 12 + 16 + 80 x 52 bytes a block.
  const std::size_t per_reply = transfer_blocks_per_reply(16, 80);
  EXPECT_EQ(per_reply, kTransferReplyByteLimit / (12 + 16 + 80 * 52));

  FetchPlan plan = plan_fetch(hashes, layout, UINT64_MAX);
  EXPECT_EQ(plan.blocks, 40000u);
  EXPECT_EQ(plan.per_query, per_reply);
  EXPECT_LT(plan.per_query, 40000u) << "such a prefix takes more than one request";

  // The limit is one byte short of 1,001 blocks: 1,000 x 2,560 + 2,559 = 2,562,559 bytes, where
  // 1,001 blocks need 2,562,560. The plan must round down to whole blocks. The next call does the
  // same at the lower end, where 2,559 bytes hold no block and the plan is 0.
  plan = plan_fetch(hashes, layout, 2560 * 1000 + 2559);
  EXPECT_EQ(plan.blocks, 1000u) << "whole blocks within the limit";
  plan = plan_fetch(hashes, layout, 2559);
  EXPECT_EQ(plan.blocks, 0u) << "not even one block fits";
  plan = plan_fetch(std::span<const Hash>(hashes).first(5), layout, UINT64_MAX);
  EXPECT_EQ(plan.blocks, 5u);

  // Sized for the longest hash asked.
  hashes[3] = Hash(4096, 1);
  EXPECT_EQ(plan_fetch(hashes, layout, UINT64_MAX).per_query, transfer_blocks_per_reply(4096, 80));
  // A smaller reply limit (the tests' seam), at least one block a request.
  EXPECT_EQ(plan_fetch(hashes, layout, UINT64_MAX, 2 * transfer_block_record_bound(4096, 80)).per_query, 2u);
  // One byte is less than a single block record, yet the result is 1 and not 0. A plan of zero
  // blocks per request could not be cut into chunks that advance through the hashes.
  EXPECT_EQ(plan_fetch(hashes, layout, UINT64_MAX, 1).per_query, 1u);
}

// The read plan keeps each slot's segments as the peer described them: K and
// V, K alone, or V alone (a one-segment slot holding the V data).
TEST(RdmaFetchPlan, SlotsAreRebuiltWithTheSegmentsRead) {
  HostMemorySource source;
  auto pool = PinnedAllocator::new_global(1 << 20, 1, {}, source);
  ASSERT_TRUE(pool) << pool.error();
  const std::vector<PeerBlock> blocks = {
      {Hash{1}, {PeerSlot{0x10, 64, 0x20, 64, 0}, PeerSlot{0x30, 64, 0, 0, 0}, PeerSlot{0x40, 0, 0x50, 32, 0}}}};
  const NumaPlacement placement;
  auto bytes = sum_segment_bytes_by_numa(blocks, placement);
  ASSERT_TRUE(bytes) << bytes.error();
  auto slabs = allocate_numa_slabs(*bytes, [&](std::uint64_t n, std::optional<NumaNode> node) {
    return pool->allocate(n, node.value_or(NumaNode::UNKNOWN));
  });
  ASSERT_TRUE(slabs) << slabs.error();
  // The placement has to be the one used for the byte sums. With another, a segment could be sent
  // to a node that has no slab, or to a slab that was sized without it.
  auto plan = build_read_plan(blocks, *slabs, placement);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->slots, 3u);
  ASSERT_EQ(plan->descs.size(), 4u);
  // The last read is the V of the third slot. Its K has size 0 and so produced no read, which
  // leaves the V as the first and sole segment of that slot.
  EXPECT_EQ(plan->descs[3].remote_addr, 0x50u);
  const FetchedBlocks rebuilt = rebuild_blocks("ns", *plan);
  ASSERT_EQ(rebuilt.size(), 1u);
  const std::vector<RawBlockRef>& slots = rebuilt[0].second->slots();
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0]->shape(), RawBlock::Shape::kTwo);
  EXPECT_EQ(slots[1]->shape(), RawBlock::Shape::kOne);
  EXPECT_EQ(slots[2]->segments().size(), 1u) << "V alone makes a one-segment slot";
  EXPECT_EQ(slots[2]->size(), 32u);
}

// With local nodes 0 and 1, the peer's node 7 and the unknown marker (all ones) both fall back to
// node 0, the first in the list. Without local nodes, the number passes through unchanged, the
// unknown marker included.
TEST(RdmaFetchPlan, PeerNodesMapToLocalNodes) {
  const NumaPlacement per_node({NumaNode(0), NumaNode(1)});
  const NumaPlacement global;
  struct Row {
    std::uint32_t peer;
    std::uint32_t per_node;
    std::uint32_t global;
  } rows[] = {{0, 0, 0}, {1, 1, 1}, {7, 0, 7}, {UINT32_MAX, 0, UINT32_MAX}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.peer);
    EXPECT_EQ(per_node.place(row.peer), NumaNode(row.per_node));
    EXPECT_EQ(global.place(row.peer), NumaNode(row.global));
  }
}

TEST(RdmaFetchPlan, BytesPerNodeCountOnlySegmentsThatAreRead) {
  const NumaPlacement placement({NumaNode(0), NumaNode(1)});
  const std::vector<PeerBlock> blocks = {
      {Hash{1}, {PeerSlot{0x10, 100, 0x20, 50, 0}, PeerSlot{0x30, 0, 0x40, 70, 1}}},
      {Hash{2}, {PeerSlot{0x50, 30, 0, 999, 1}, PeerSlot{0x60, 5, 0x70, 5, UINT32_MAX}}}};
  auto bytes = sum_segment_bytes_by_numa(blocks, placement);
  ASSERT_TRUE(bytes) << bytes.error();
  // Node 0 gets 100 + 50 from the first slot and 5 + 5 from the slot with the unknown node, which
  // is placed there: 160. Node 1 gets 70 + 30 = 100. The K of size 0 and the V of 999 bytes with a
  // null address add nothing. Counting that V would reserve memory that no read fills.
  EXPECT_EQ(*bytes, (NumaBytes{{NumaNode(0), 160}, {NumaNode(1), 100}}));

  // Two slots on the same node, of UINT64_MAX and 1 byte, would wrap the sum to 0. The sum has to
  // fail instead, since a wrapped value would ask for a slab far smaller than the segments to be
  // carved from it.
  const std::vector<PeerBlock> overflow = {{Hash{1}, {PeerSlot{0x10, UINT64_MAX, 0, 0, 1}, PeerSlot{0x10, 1, 0, 0, 1}}}};
  auto failed = sum_segment_bytes_by_numa(overflow, placement);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "numa bytes overflow while summing K segments on NUMA1");
}

TEST(RdmaFetchPlan, CarvingFailsOnAMissingOrExhaustedSlab) {
  HostMemorySource source;
  auto pool = PinnedAllocator::new_global(1 << 20, 1, {}, source);
  ASSERT_TRUE(pool) << pool.error();
  NumaSlabs slabs;
  // The slab starts with its offset at 0 and a capacity of 100. The first 60 bytes fit and begin
  // at the slab's own address; the second request would end at 120 and is refused. The error shows
  // the offset still at 60, the state left by the first carve.
  slabs.emplace(NumaNode(0), NumaSlab{pool->allocate(100, NumaNode::UNKNOWN), 0, 100});
  auto first = alloc_segment_from_slab(slabs, NumaNode(0), 60, "K");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ptr, slabs.at(NumaNode(0)).allocation->ptr());
  auto second = alloc_segment_from_slab(slabs, NumaNode(0), 60, "V");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "slab exhausted while allocating V: offset=60 len=60 capacity=100");
  auto missing = alloc_segment_from_slab(slabs, NumaNode(3), 1, "K");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing slab for NUMA3 while allocating K");
}

TEST(RdmaPeerAddress, OnlyHostAndPortAreDialled) {
  struct Row {
    const char* address;
    bool ok;
  } rows[] = {{"10.0.0.7:50055", true},
              {"node-a.example:1", true},
              {"http://10.0.0.7:50055", true},
              {"[::1]:50055", true},
              {"localhost:65535", true},
              {"10.0.0.7", false},
              {"10.0.0.7:0", false},
              {"10.0.0.7:65536", false},
              {"https://10.0.0.7:50055", false},
              {"http://10.0.0.7:50055/path", false},
              {"user@10.0.0.7:50055", false},
              {"unix:/tmp/socket", false},
              {"", false},
              {":50055", false},
              {"a b:1", false},
              {"[::1]", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(is_peer_address(row.address), row.ok);
  }
  // Names longer than any host:port can be.
  const std::string longest_ipv6 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  const struct {
    std::string address;
    bool ok;
  } long_rows[] = {{std::string(253, 'h') + ":1", true},
                   {std::string(254, 'h') + ":1", false},
                   {"http://[" + longest_ipv6 + "]:65535", true},
                   {"[0" + longest_ipv6 + "]:1", false},
                   {"[" + std::string(1 << 20, ':') + "]:50055", false},
                   {"[" + std::string(1 << 20, 'f') + "::1]:50055", false}};
  for (const auto& row : long_rows) {
    // The trace shows the length and not the text, because two of the addresses are longer than a
    // mebibyte and would flood the output of a failed run.
    SCOPED_TRACE(row.address.size());
    EXPECT_EQ(is_peer_address(row.address), row.ok);
  }
}

TEST(RdmaPeerClients, ClientsAreCachedByTheAddressTextAndRefusalsAreNot) {
  std::vector<std::string> urls;
  // The factory records its URLs, so the test can tell a cached client from a newly made one. A
  // URL containing "bad" is refused, which stands for an address that passes as text but cannot be
  // used as a channel target.
  PeerClientCache cache([&](const std::string& url) -> std::expected<std::shared_ptr<PeerClient>, std::string> {
    urls.push_back(url);
    if (url.find("bad") != std::string::npos) return std::unexpected(std::string("not a URI"));
    return std::make_shared<FakePeerClient>();
  });
  auto a = cache.get_or_create_channel("10.0.0.1:1");
  auto again = cache.get_or_create_channel("10.0.0.1:1");
  auto with_scheme = cache.get_or_create_channel("http://10.0.0.1:1");
  ASSERT_TRUE(a && again && with_scheme);
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *with_scheme);
  auto bad = cache.get_or_create_channel("bad:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid remote address: not a URI");
  EXPECT_FALSE(cache.get_or_create_channel("bad:1"));
  EXPECT_EQ(urls, (std::vector<std::string>{"http://10.0.0.1:1", "http://10.0.0.1:1", "http://bad:1", "http://bad:1"}));
}

// ---------------------------------------------------------------------------
// Whole fetches against fakes.

constexpr std::string_view kPeer = "10.0.0.2:50055";

// Holds the pool, the fakes and the store for one test. The usual order is make_store, then serve
// or serve_by_hash, then fetch. Member order matters at the end of a test: members are destroyed
// from the last to the first, so the runtime goes while the served blocks and the pool still
// exist.
class RdmaFetchTest : public ::testing::Test {
 protected:
  RdmaFetchTest() : runtime_(rt::RuntimeOptions{.worker_threads = 3}) {
    // The pool has 8 MiB and its creation is dereferenced unchecked, so a failure here is not
    // reported as a test expectation. Tests that need a pool per NUMA node replace it.
    pool_.emplace(*PinnedAllocator::new_global(8 << 20, 1, {}, source_));
    peer_ = std::make_shared<FakePeerClient>();
    engine_ = std::make_shared<FakeFetchEngine>();
    meta_ = std::make_shared<FakeMetaServer>();
    peer_->lock_reply.transfer_session_id = "session-1";
    // A lock of 120 s gives the reads 120 - 60 = 60 s, long enough that a read ends by time limit
    // only in the test that lowers this value.
    peer_->lock_reply.lock_timeout_secs = 120;
  }
  // Drops the store before the members are destroyed. Its allocation callback uses mu_,
  // allocations_ and refuse_allocations_, which are declared after store_ and would otherwise be
  // gone before it.
  ~RdmaFetchTest() override { store_.reset(); }

  // Can be called again to get a new store, and has to be after a test replaces engine_ or meta_,
  // as the store is given the pointers of that moment. The peer factory reads peer_ when it is
  // called, so a client the old store has obtained remains the old one.
  void make_store(RdmaFetchOptions options = {}) {
    options.metrics = &metrics_.core();
    // Replaces the default time limits with 200 ms so that tests with a silent peer end quickly.
    // The handshake limit alone decides: a test that sets the query or release limit but leaves
    // the handshake at its default loses its own values here.
    if (options.limits.handshake == PeerCallLimits{}.handshake) {
      options.limits = PeerCallLimits{200ms, 200ms, 200ms};
    }
    // Records the request before deciding whether to refuse it, so allocation_calls() counts
    // refused requests too. It may run on the runtime's threads, hence the lock around the list
    // and the atomic flag. The lock is released before the pool is called.
    AllocateFn allocate = [this](std::uint64_t bytes, std::optional<NumaNode> node) -> PinnedAllocationRef {
      {
        std::lock_guard lock(mu_);
        allocations_.emplace_back(bytes, node);
      }
      if (refuse_allocations_) return nullptr;
      return pool_->allocate(bytes, node.value_or(NumaNode::UNKNOWN));
    };
    store_ = std::make_shared<RdmaFetchStore>(
        meta_, engine_, allocate, "10.0.0.1:50055",
        [this](const std::string&) -> std::expected<std::shared_ptr<PeerClient>, std::string> { return peer_; },
        options);
  }

  // The peer's reply describes these blocks; their bytes stay here for the
  // reads, as they would stay in the peer's pool.
  // The layout asked for is that of the first block.
  void serve(std::vector<FakePeerBlock> blocks) {
    // The blocks are stored first and described from there, because the reply must refer to bytes
    // that outlive this call. Calling serve again replaces the stored blocks, so no earlier fetch
    // may still be reading them.
    served_ = std::move(blocks);
    peer_->lock_reply.blocks.clear();
    for (const FakePeerBlock& b : served_) peer_->lock_reply.blocks.push_back(b.info());
    // An empty list leaves layout_ as it was. A test whose first served block is meant to be
    // foreign has to set layout_ again afterwards, or the foreign shape would become the expected
    // one.
    if (!served_.empty()) layout_ = layout_of(served_.front());
  }

  // The peer answers each query with the served blocks it was asked for, in
  // the order asked (a missing one is left out), each under a session of its
  // own ("session-1", "session-2", ...).
  void serve_by_hash(std::vector<FakePeerBlock> blocks) {
    serve(std::move(blocks));
    // The answer is built per query, unlike the fixed reply that serve leaves in lock_reply. It
    // belongs to the current peer_, so a test that replaces the peer calls this function again.
    // Skipping a missing block makes the next one move up, which the fetch sees as a hash out of
    // order.
    peer_->answer = [this](const std::vector<Hash>& asked) {
      PeerLockReply reply;
      reply.transfer_session_id = "session-" + std::to_string(peer_->queries.load());
      reply.lock_timeout_secs = 120;
      for (const Hash& h : asked) {
        for (const FakePeerBlock& b : served_) {
          if (b.hash == h) reply.blocks.push_back(b.info());
        }
      }
      return reply;
    };
  }

  // The blocks a fetch read; how many it planned to read goes to planned_.
  FetchedBlocks fetch(std::vector<Hash> hashes) {
    // Blocks the test thread until the fetch is done. Tests that need two fetches at once spawn
    // them on the runtime instead. The layout is whatever layout_ holds at this moment.
    RemoteFetch got = runtime_.block_on(store_->fetch(std::string(kPeer), "req-7", "ns", std::move(hashes), layout_));
    planned_ = got.planned;
    return std::move(got.blocks);
  }
  // The warnings of a fetch that must read nothing.
  std::string log_of_empty_fetch(std::vector<Hash> hashes) {
    // The capture begins before the fetch and is read after it, so warnings written later by a
    // detached release may be missing from the returned text.
    LogCapture log;
    EXPECT_TRUE(fetch(std::move(hashes)).empty());
    return log.text();
  }

  std::int64_t fetches(std::string_view status) const {
    return metrics_.sum_with("nimbra_rdma_fetch_total", "status", status);
  }
  std::uint64_t used() const { return pool_->usage().used; }
  std::size_t allocation_calls() {
    std::lock_guard lock(mu_);
    return allocations_.size();
  }
  // Returns a copy taken under the fake's lock, as releases are recorded from runtime threads and
  // may still arrive while the test compares the list.
  std::vector<std::string> released() {
    std::lock_guard lock(peer_->mu);
    return peer_->released_sessions;
  }

  core::testing_support::TestMetrics metrics_;
  HostMemorySource source_;
  std::optional<PinnedAllocator> pool_;
  std::vector<FakePeerBlock> served_;  // outlives the runtime and the store
  // One slot with 8 bytes of K and 8 of V, which is what tests use when they serve nothing.
  BlockLayoutRef layout_ = std::make_shared<const BlockLayout>(BlockLayout{{{8, 8}}});
  std::uint64_t planned_ = 0;  // of the last fetch()
  rt::Runtime runtime_;
  std::shared_ptr<FakePeerClient> peer_;
  std::shared_ptr<FakeFetchEngine> engine_;
  std::shared_ptr<FakeMetaServer> meta_;
  std::shared_ptr<RdmaFetchStore> store_;
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::optional<NumaNode>>> allocations_;
  std::atomic<bool> refuse_allocations_{false};  // the pool gives nothing, as when it is full
};

TEST_F(RdmaFetchTest, ReadsEveryBlockIntoOneSlabPerNodeAndReleasesTheLock) {
  make_store();
  // A split layer's slot (K and V), a contiguous one's and a smaller split one.
  const std::vector<SlotShape> shapes = {{64, 64}, {64, 0}, {32, 32}};
  const std::vector<FakePeerBlock> blocks = {make_shaped_block(1, shapes), make_shaped_block(2, shapes),
                                             make_shaped_block(3, shapes)};
  serve(blocks);
  const FetchedBlocks got = fetch({{1}, {2}, {3}});
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first, (common::BlockKey{"ns", blocks[i].hash}));
    EXPECT_TRUE(got[i].second->slot_numa().empty());
    EXPECT_EQ(bytes_of(*got[i].second), bytes_of(blocks[i]));
    EXPECT_EQ(got[i].second->slots()[0]->shape(), RawBlock::Shape::kTwo);
    EXPECT_EQ(got[i].second->slots()[1]->shape(), RawBlock::Shape::kOne);
    EXPECT_EQ(got[i].second->slots()[2]->shape(), RawBlock::Shape::kTwo);
  }
  EXPECT_EQ(allocation_calls(), 1u) << "one slab for the one node";
  EXPECT_EQ(engine_->completes, 1);
  EXPECT_EQ(peer_->handshakes, 1);
  EXPECT_TRUE(eventually([&] { return released() == std::vector<std::string>{"session-1"}; }));
  EXPECT_EQ(fetches("ok"), 1);
  // Each block has slots of 64 + 64, 64 and 32 + 32 bytes, 256 together, so three blocks count 768
  // bytes.
  EXPECT_EQ(metrics_.sum_with("nimbra_rdma_fetch_bytes", "status", "ok"), 3 * (128 + 64 + 64));

  // The connection is kept: the next fetch makes no handshake.
  fetch({{1}});
  EXPECT_EQ(peer_->handshakes, 1);
}

TEST_F(RdmaFetchTest, UnknownAndForeignPeerNodesAreReadIntoALocalNode) {
  const std::uint32_t nodes[] = {0, 1};
  pool_.emplace(*PinnedAllocator::new_numa(8 << 20, nodes, 1, {}, source_, PinnedAllocator::inline_node_runner()));
  make_store(RdmaFetchOptions{.local_nodes = {NumaNode(0), NumaNode(1)}});
  serve({make_block(1, 1, 100, 0, UINT32_MAX), make_block(2, 1, 100, 0, 5), make_block(3, 1, 100, 0, 1)});
  const FetchedBlocks got = fetch({{1}, {2}, {3}});
  ASSERT_EQ(got.size(), 3u);
  std::lock_guard lock(mu_);
  // The unknown node and node 5 have no pool here and are placed on node 0, which gives one slab
  // of 100 + 100 bytes there and one of 100 on node 1. The order of the calls is fixed because the
  // byte sums are kept in a map ordered by node.
  EXPECT_EQ(allocations_, (std::vector<std::pair<std::uint64_t, std::optional<NumaNode>>>{
                              {200, NumaNode(0)}, {100, NumaNode(1)}}));
}

TEST_F(RdmaFetchTest, HostileRepliesChangeNothingBeyondTheAskedPrefix) {
  make_store(RdmaFetchOptions{.max_fetch_bytes = 1000});
  struct Row {
    const char* name;
    std::vector<FakePeerBlock> reply;
    std::size_t expected;
  } rows[] = {
      {"reordered", {make_block(2, 1, 8, 8), make_block(1, 1, 8, 8)}, 0},
      {"unasked second", {make_block(1, 1, 8, 8), make_block(7, 1, 8, 8)}, 1},
      {"more than asked", {make_block(1, 1, 8, 8), make_block(2, 1, 8, 8), make_block(3, 1, 8, 8)}, 2},
      {"oversized", {make_block(1, 1, 8, 8), make_block(2, 1, 600, 600)}, 1},
      {"another layout", {make_block(1, 1, 8, 8), make_block(2, 1, 8, 0)}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve(row.reply);
    // Set after serve, which would have taken the layout from the first block of the row. All rows
    // are judged against one slot of 8 + 8 bytes. In the oversized row the first block takes 16
    // bytes and the second would add 1,200, beyond the limit of 1,000.
    layout_ = layout_of(make_block(0, 1, 8, 8));
    const FetchedBlocks got = fetch({{1}, {2}});
    ASSERT_EQ(got.size(), row.expected);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first.hash, (Hash{static_cast<std::uint8_t>(i + 1)}));
  }
  // A reply far beyond the limit allocates nothing.
  peer_->lock_reply.blocks = {PeerBlock{Hash{1}, {PeerSlot{0x1000, 1ull << 40, 0, 0, 0}}}};
  const std::size_t before = allocation_calls();
  EXPECT_TRUE(fetch({{1}}).empty());
  EXPECT_EQ(allocation_calls(), before);
  EXPECT_EQ(used(), 0u);
  EXPECT_EQ(fetches("error"), 0) << "what is read is read in order";
}

// Blocks whose slots are not what a save of the loader keeps are not read,
// not returned (so never cached), and end the prefix: the blocks before them
// are read, the lock is released, nothing stays allocated.
TEST_F(RdmaFetchTest, BlocksOfAnotherLayoutAreNotRead) {
  make_store();
  const std::vector<SlotShape> want = {{64, 64}, {64, 64}};
  struct Row {
    const char* name;
    std::vector<SlotShape> second;  // the second block's slots
    const char* reason;
  } rows[] = {
      {"other K size", {{32, 64}, {64, 64}}, "slot 0: K of 32 bytes where 64 are expected"},
      {"other V size", {{64, 64}, {64, 128}}, "slot 1: V of 128 bytes where 64 are expected"},
      {"no V part", {{64, 64}, {64, 0}}, "slot 1: no V part where 64 bytes are expected"},
      {"too few slots", {{64, 64}}, "1 slots where 2 are expected"},
      {"too many slots", {{64, 64}, {64, 64}, {64, 64}}, "3 slots where 2 are expected"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The first block has the wanted shape, so serve makes it the expected layout. The third block
    // is correct as well, but lies behind the foreign one and must not be returned, as the result
    // has to be a prefix without gaps.
    serve({make_shaped_block(1, want), make_shaped_block(2, row.second), make_shaped_block(3, want)});
    LogCapture log;
    const FetchedBlocks got = fetch({{1}, {2}, {3}});
    const std::string text = log.text();
    ASSERT_EQ(got.size(), 1u) << "only the block before the foreign one";
    EXPECT_EQ(got[0].first.hash, Hash{1});
    EXPECT_EQ(bytes_of(*got[0].second), bytes_of(served_[0]));
    const std::string line = std::string("Remote reply from 10.0.0.2:50055 lists a block of another layout (block 1 of "
                                         "3: ") + row.reason + "); reading the 1 before it";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    ++n;
    // The list of released sessions grows over the rows, so each row expects one more entry than
    // the last. Waiting here also keeps a late release from being counted for the next row.
    EXPECT_TRUE(eventually([&] { return released().size() == static_cast<std::size_t>(n); }));
  }
  // A reply whose first block is foreign reads nothing and allocates nothing.
  serve({make_shaped_block(1, {{64, 0}, {64, 0}})});
  layout_ = std::make_shared<const BlockLayout>(BlockLayout{want});
  const std::size_t before = allocation_calls();
  EXPECT_TRUE(fetch({{1}}).empty());
  EXPECT_EQ(allocation_calls(), before);
  EXPECT_TRUE(eventually([&] { return used() == 0; })) << "what was returned is held only by the test";
  EXPECT_EQ(fetches("error"), 0) << "the matching prefix is a success";
}

// A prefix longer than one reply can describe is asked in chunks, in order,
// each under its own lock; one summary covers them all.
TEST_F(RdmaFetchTest, ALongPrefixIsFetchedInChunksEachUnderItsOwnLock) {
  // Two block records of one slot and a one-byte hash per reply.
  make_store(RdmaFetchOptions{.reply_byte_limit = 2 * transfer_block_record_bound(1, 1)});
  std::vector<FakePeerBlock> blocks;
  for (std::uint8_t i = 1; i <= 5; ++i) blocks.push_back(make_block(i, 1, 32, 32));
  serve_by_hash(blocks);
  LogCapture log;
  const FetchedBlocks got = fetch({{1}, {2}, {3}, {4}, {5}});
  const std::string text = log.text();
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first.hash, blocks[i].hash);
    EXPECT_EQ(bytes_of(*got[i].second), bytes_of(blocks[i]));
  }
  {
    std::lock_guard lock(peer_->mu);
    EXPECT_EQ(peer_->asked, (std::vector<std::vector<Hash>>{{{1}, {2}}, {{3}, {4}}, {{5}}}));
    // Each reply may be as long as the answer to its own request can be:
    // the blocks asked, each a one-byte hash and one slot, and the overhead.
    const std::size_t block = 12 + 1 + kTransferSlotRecordBound;
    EXPECT_EQ(peer_->reply_limits, (std::vector<std::size_t>{2 * block + kTransferReplyOverhead,
                                                             2 * block + kTransferReplyOverhead,
                                                             block + kTransferReplyOverhead}));
  }
  // Releases are not awaited by the fetch and may reach the peer in another order than the
  // queries, so the names are sorted before the comparison.
  EXPECT_TRUE(eventually([&] {
    std::vector<std::string> sessions = released();
    std::sort(sessions.begin(), sessions.end());
    return sessions == std::vector<std::string>{"session-1", "session-2", "session-3"};
  }));
  EXPECT_EQ(fetches("ok"), 1);
  EXPECT_EQ(metrics_.sum_with("nimbra_rdma_fetch_bytes", "status", "ok"), 5 * 64);
  EXPECT_EQ(text.find("Remote reply"), std::string::npos) << text;
}

// A prefix that names a block more than once: the peer is asked for each
// block once (in chunks over the distinct hashes), and each is read once.
TEST_F(RdmaFetchTest, AHashRepeatedInThePrefixIsAskedAndReadOnce) {
  make_store(RdmaFetchOptions{.reply_byte_limit = 2 * transfer_block_record_bound(1, 1)});
  std::vector<FakePeerBlock> blocks;
  for (std::uint8_t i = 1; i <= 3; ++i) blocks.push_back(make_block(i, 1, 32, 32));
  serve_by_hash(blocks);
  LogCapture log;
  // The prefix 1, 2, 1, 1, 3, 2 reduces to 1, 2, 3 before it is cut into requests of two. Without
  // that step the peer's answer to a repeated hash would depend on how it treats repeats, and the
  // same bytes could be read and allocated twice.
  const FetchedBlocks got = fetch({{1}, {2}, {1}, {1}, {3}, {2}});
  const std::string text = log.text();
  ASSERT_EQ(got.size(), 3u) << text;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first.hash, blocks[i].hash);
    EXPECT_EQ(bytes_of(*got[i].second), bytes_of(blocks[i]));
  }
  {
    std::lock_guard lock(peer_->mu);
    EXPECT_EQ(peer_->asked, (std::vector<std::vector<Hash>>{{{1}, {2}}, {{3}}}));
  }
  EXPECT_EQ(text.find("Remote reply"), std::string::npos) << "the peer is not blamed: " << text;
  EXPECT_EQ(fetches("ok"), 1);
  EXPECT_EQ(metrics_.sum_with("nimbra_rdma_fetch_bytes", "status", "ok"), 3 * 64);
}

// A chunk that comes back short, fails, or would exceed the byte limit ends
// the fetch there: nothing after it is asked (and locked).
TEST_F(RdmaFetchTest, TheFirstShortOrFailedChunkEndsTheFetch) {
  std::vector<FakePeerBlock> blocks;
  for (std::uint8_t i = 1; i <= 6; ++i) blocks.push_back(make_block(i, 1, 32, 32));
  const std::vector<Hash> wanted = {{1}, {2}, {3}, {4}, {5}, {6}};
  struct Row {
    const char* name;
    std::uint64_t max_bytes;
    std::uint8_t missing;  // a block the peer does not hold; 0: none
    int fail_query;
    std::size_t got;
    std::size_t planned;
    std::size_t queries;
    const char* status;
    std::vector<std::string> released;  // every lock taken
  } rows[] = {
      {"the peer lacks block 4", UINT64_MAX, 4, 0, 3, 6, 2, "ok", {"session-1", "session-2"}},
      {"the peer lacks block 3", UINT64_MAX, 3, 0, 2, 6, 2, "ok", {"session-1", "session-2"}},
      {"the second query fails", UINT64_MAX, 0, 2, 2, 6, 2, "error", {"session-1"}},
      {"the limit takes three blocks", 3 * 64 + 63, 0, 0, 3, 3, 2, "ok", {"session-1", "session-2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh peer per row restarts the query counter, and with it the session names, at 1. The
    // new store must follow, because the old one may keep the previous client. The metrics belong
    // to the fixture and carry on, which is why the row compares with a count taken before.
    peer_ = std::make_shared<FakePeerClient>();
    make_store(RdmaFetchOptions{.max_fetch_bytes = row.max_bytes,
                                .reply_byte_limit = 2 * transfer_block_record_bound(1, 1)});
    std::vector<FakePeerBlock> held;
    for (const FakePeerBlock& b : blocks) {
      if (b.hash[0] != row.missing) held.push_back(b);
    }
    serve_by_hash(held);
    layout_ = layout_of(blocks[0]);
    peer_->fail_query = row.fail_query;
    const std::int64_t before = fetches(row.status);
    const FetchedBlocks got = fetch(wanted);
    ASSERT_EQ(got.size(), row.got);
    EXPECT_EQ(planned_, row.planned) << "a fetch is short against its plan, not the prefix";
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first.hash, wanted[i]);
    EXPECT_EQ(peer_->queries, static_cast<int>(row.queries));
    EXPECT_EQ(fetches(row.status), before + 1);
    EXPECT_TRUE(eventually([&] {
      std::vector<std::string> sessions = released();
      std::sort(sessions.begin(), sessions.end());
      return sessions == row.released;
    })) << "the lock of every chunk read is released";
    std::lock_guard lock(peer_->mu);
    std::size_t asked = 0;
    for (const std::vector<Hash>& a : peer_->asked) asked += a.size();
    // This bound matters in the last row, where 255 / 64 allows three hashes. Asking for a fourth
    // would make the peer lock a block that the fetch could not take.
    EXPECT_LE(asked, row.max_bytes / 64) << "never asked what the limit cannot take";
  }
}

// One block larger than the byte limit: nothing is asked of the peer.
TEST_F(RdmaFetchTest, ABlockLargerThanTheLimitIsNeverAsked) {
  make_store(RdmaFetchOptions{.max_fetch_bytes = 100});
  serve({make_block(1, 1, 64, 64)});
  const std::string text = log_of_empty_fetch({{1}});
  EXPECT_NE(text.find("Remote fetch from 10.0.0.2:50055 not made: one block of 128 bytes exceeds the fetch limit "
                      "of 100 bytes"),
            std::string::npos)
      << text;
  EXPECT_EQ(peer_->queries, 0);
  EXPECT_EQ(peer_->handshakes, 0);
  EXPECT_EQ(fetches("error"), 1);
  // The plan itself holds zero blocks here, but the fetch reports one as planned. A caller that
  // compares the blocks it got with the planned number then sees a shortfall and does not take the
  // result for a complete one.
  EXPECT_EQ(planned_, 1u) << "a fetch that could not be made is short";
}

// A failure before any read is handed to the engine (a reply that cannot be
// carved, a slab this server's pool cannot give) ends that fetch alone: its
// lock is released and its error counted, but the RDMA connection, which
// other fetches from the peer share, stays.
TEST_F(RdmaFetchTest, AFailureBeforeTheTransferReleasesTheLockAndKeepsTheConnection) {
  const FakePeerBlock block = make_block(1, 1, 64, 0);
  struct Row {
    const char* name;
    std::vector<PeerBlock> reply;
    bool refuse_allocations;
    const char* text;
  } rows[] = {
      {"a null K pointer", {PeerBlock{Hash{1}, {PeerSlot{0, 64, 0, 0, 0}}}}, false, "remote K ptr is null"},
      {"the pool gives no slab", {block.info()}, true, "failed to allocate slab (64 bytes) for NUMA0"},
  };
  make_store();
  // These rows set the reply directly and do not go through serve, so the layout is given by hand.
  // The slot with the null K address has the right size and passes the layout check; it fails
  // later, while the reads are being described, when its slab already exists.
  layout_ = std::make_shared<const BlockLayout>(BlockLayout{{{64, 0}}});
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->lock_reply.blocks = row.reply;
    refuse_allocations_ = row.refuse_allocations;
    LogCapture log;
    EXPECT_TRUE(fetch({{1}}).empty());
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string("RDMA transfer from 10.0.0.2:50055 failed: ") + row.text), std::string::npos)
        << text;
    ++n;
    EXPECT_EQ(engine_->invalidations, 0) << "the connection is not the cause";
    EXPECT_TRUE(engine_->connected());
    EXPECT_TRUE(eventually([&] { return released().size() == static_cast<std::size_t>(n); }));
    EXPECT_EQ(fetches("error"), n);
    // Proves that the slab made before the null pointer was noticed went back to the pool. It can
    // be read without polling, since no read was handed to the engine that could still hold the
    // memory.
    EXPECT_EQ(used(), 0u);
  }
  EXPECT_EQ(peer_->handshakes, 1) << "later fetches use the same connection";
}

// Two fetches from one peer: the second cannot get a slab while the first
// waits for its reply; the first then reads over the connection they share.
TEST_F(RdmaFetchTest, AFetchWithoutMemoryDoesNotBreakAConcurrentOne) {
  // Asks for limits of 5 s because the first fetch's query is held open for the whole of the
  // second fetch, and the usual 200 ms could run out in the meantime.
  make_store(RdmaFetchOptions{.limits = {5s, 5s, 5s}});
  const std::vector<FakePeerBlock> blocks = {make_block(1, 2, 64, 64), make_block(2, 2, 64, 64)};
  serve_by_hash(blocks);
  peer_->gate_query = 1;
  auto first = runtime_.spawn(store_->fetch(std::string(kPeer), "first", "ns", {{1}, {2}}, layout_));
  // Waits until the first query has reached the peer. That query then is the one held at the gate,
  // and the second fetch gets the next session, session-2.
  ASSERT_TRUE(eventually([&] { return peer_->queries == 1; }));

  refuse_allocations_ = true;
  {
    LogCapture log;
    EXPECT_TRUE(fetch({{2}}).empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("failed to allocate slab"), std::string::npos) << text;
  }
  EXPECT_EQ(fetches("error"), 1);
  EXPECT_TRUE(eventually([&] { return released() == std::vector<std::string>{"session-2"}; }))
      << "the failed fetch's lock is released";
  // Has to come before the gate is opened. The first fetch asks for its slab once its reply
  // arrives, and would be refused too if the flag were still set.
  refuse_allocations_ = false;

  peer_->query_gate.add_permits(1);
  const auto got = first.join_blocking();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->blocks.size(), 2u) << "the first fetch read over the connection";
  for (std::size_t i = 0; i < got->blocks.size(); ++i) {
    EXPECT_EQ(bytes_of(*got->blocks[i].second), bytes_of(blocks[i]));
  }
  EXPECT_EQ(fetches("ok"), 1);
  EXPECT_EQ(engine_->invalidations, 0);
  EXPECT_EQ(peer_->handshakes, 1);
  EXPECT_TRUE(eventually([&] { return released().size() == 2; }));
}

// Here the reads were handed to the engine or their submission failed, so the connection itself is
// in doubt. Each row therefore expects one more invalidation and, in the next fetch, a new
// handshake. The modes cover a refused submission, a batch that answers with an error, and a
// receiver that closes without an answer.
TEST_F(RdmaFetchTest, ReadFailuresReleaseTheLockAndCountAnError) {
  struct Row {
    FakeFetchEngine::ReadMode mode;
    const char* text;
  } rows[] = {
      {FakeFetchEngine::ReadMode::kFailSubmit,
       "RDMA batch_transfer_async failed: backend error: session worker channel disconnected"},
      {FakeFetchEngine::ReadMode::kFailBatch, "RDMA transfer failed: backend error: remote access error"},
      {FakeFetchEngine::ReadMode::kCloseBatch, "RDMA transfer channel closed"},
  };
  make_store();
  serve({make_block(1, 2, 16, 16)});
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    engine_->read_mode = row.mode;
    LogCapture log;
    EXPECT_TRUE(fetch({{1}}).empty());
    const std::string text = log.text();
    EXPECT_NE(text.find(row.text), std::string::npos) << text;
    ++n;
    EXPECT_EQ(engine_->invalidations, n);
    EXPECT_EQ(fetches("error"), n);
    EXPECT_TRUE(eventually([&] { return used() == 0; }));
  }
  EXPECT_TRUE(eventually([&] { return released().size() == 3; }));
  EXPECT_EQ(peer_->handshakes, 3) << "every failed read drops the connection";
}

// A canary next to the slab: reads that land after the fetch gave up must
// land in memory that is still the fetch's, never in memory handed out again.
TEST_F(RdmaFetchTest, SlabsOfATimedOutFetchStayReservedUntilTheLateReadsEnd) {
  make_store();
  engine_->read_mode = FakeFetchEngine::ReadMode::kHold;
  // Half of the 1 s lock is shorter than 10 s, which is where the 500 ms come from. The engine
  // holds the reads open, so the fetch ends by its own time limit.
  peer_->lock_reply.lock_timeout_secs = 1;  // reads may take 500 ms
  serve({make_block(1, 4, 4096, 4096), make_block(2, 4, 4096, 4096)});
  LogCapture log;
  EXPECT_TRUE(fetch({{1}, {2}}).empty());
  const std::string text = log.text();
  EXPECT_NE(text.find("RDMA transfer from 10.0.0.2:50055 failed: RDMA transfer timed out"), std::string::npos)
      << text;
  EXPECT_EQ(engine_->invalidations, 1);
  ASSERT_GT(engine_->held(), 0u);
  const std::uint64_t slab_bytes = used();
  // Two blocks of four slots with 4,096 + 4,096 bytes take 65,536 bytes. The fetch has returned
  // nothing, so this usage can come only from memory kept back for the reads still under way.
  EXPECT_GE(slab_bytes, 2u * 4 * 8192) << "the slab is still reserved";

  // Everything else the pool can give; filled with a canary pattern.
  auto canary = pool_->allocate(pool_->usage().total - slab_bytes, NumaNode::UNKNOWN);
  ASSERT_TRUE(canary);
  std::memset(canary->ptr(), 0x5a, canary->size());
  engine_->complete_held();  // the late reads land now
  for (std::uint64_t i = 0; i < canary->size(); ++i) {
    ASSERT_EQ(static_cast<unsigned char>(canary->ptr()[i]), 0x5a) << "a late read hit reused memory at " << i;
  }
  // What remains in use is the canary alone, so the slab was returned after the held reads had
  // completed and not before.
  EXPECT_TRUE(eventually([&] { return used() == canary->size(); })) << "the slab goes once the reads have ended";
  EXPECT_EQ(fetches("error"), 1);
}

TEST_F(RdmaFetchTest, APeerThatNeverAnswersFailsEachCallInTime) {
  make_store();
  serve({make_block(1, 1, 8, 8)});
  {
    SCOPED_TRACE("handshake");
    peer_->handshake_mode = FakePeerClient::Mode::kHang;
    LogCapture log;
    EXPECT_TRUE(fetch({{1}}).empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("RDMA connect to 10.0.0.2:50055 failed: RdmaHandshake RPC failed: no reply within the time "
                        "limit"),
              std::string::npos)
        << text;
    EXPECT_EQ(engine_->aborts, 1) << "the prepared queue pairs are dropped";
    // The permit is free again: the next attempt runs its own handshake.
    peer_->handshake_mode = FakePeerClient::Mode::kAnswer;
    EXPECT_EQ(fetch({{1}}).size(), 1u);
    EXPECT_EQ(peer_->handshakes, 2);
  }
  {
    SCOPED_TRACE("query");
    peer_->query_mode = FakePeerClient::Mode::kHang;
    LogCapture log;
    EXPECT_TRUE(fetch({{1}}).empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("Remote query to 10.0.0.2:50055 failed: QueryBlocksForTransfer RPC failed: no reply within "
                        "the time limit"),
              std::string::npos)
        << text;
    // The single entry is from the successful fetch above. The timed-out query delivered no reply
    // and with it no session id, so there was nothing to name in a release call.
    EXPECT_EQ(released().size(), 1u) << "no session is known, so nothing is released";
  }
  {
    SCOPED_TRACE("release");
    peer_->query_mode = FakePeerClient::Mode::kAnswer;
    peer_->release_mode = FakePeerClient::Mode::kHang;
    LogCapture log;
    EXPECT_EQ(fetch({{1}}).size(), 1u) << "the release is not awaited";
    EXPECT_TRUE(eventually([&] { return peer_->releases == 2; }));
    // The release has a limit of 200 ms and its warning is written after that has passed. The wait
    // of 400 ms has to come before the log is read, or the text would not be there yet.
    std::this_thread::sleep_for(400ms);
    const std::string text = log.text();
    EXPECT_NE(text.find("ReleaseTransferLock failed for session session-1: no reply within the time limit"),
              std::string::npos)
        << text;
  }
}

TEST_F(RdmaFetchTest, QueryFailuresCountAnErrorWithoutARelease) {
  make_store();
  serve({make_block(1, 1, 8, 8)});
  // The reply still carries a session id and blocks, but its status says the query failed. The
  // fetch must stop at the status, and neither read the blocks nor release the session.
  peer_->lock_reply.status = PeerStatus{false, "not serving"};
  LogCapture log;
  EXPECT_TRUE(fetch({{1}}).empty());
  EXPECT_NE(log.text().find("Remote query to 10.0.0.2:50055 failed: remote returned error: not serving"),
            std::string::npos);
  EXPECT_EQ(fetches("error"), 1);
  // An absent call cannot be polled for. The pause gives a wrongly sent release time to reach the
  // fake before the list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(released().empty());
}

TEST_F(RdmaFetchTest, EmptyRepliesSucceedWithNothingAndAnEmptySessionSendsNoRelease) {
  make_store();
  peer_->lock_reply.transfer_session_id.clear();
  // Nothing was served, so the reply has no blocks, and its missing status is not treated as a
  // failure. The fetch counts as a success with no allocation. The empty session id leaves no lock
  // to name, hence no release.
  EXPECT_TRUE(fetch({{1}}).empty());
  EXPECT_EQ(fetches("ok"), 1);
  EXPECT_EQ(allocation_calls(), 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer_->releases, 0);
}

TEST_F(RdmaFetchTest, ConcurrentFetchesShareOneHandshake) {
  make_store(RdmaFetchOptions{.limits = {5s, 5s, 5s}});
  serve({make_block(1, 1, 8, 8)});
  peer_->gate_handshakes = true;
  auto first = runtime_.spawn(store_->fetch(std::string(kPeer), "a", "ns", {{1}}, layout_));
  auto second = runtime_.spawn(store_->fetch(std::string(kPeer), "b", "ns", {{1}}, layout_));
  ASSERT_TRUE(eventually([&] { return peer_->handshakes == 1; }));
  // Gives the second fetch time to start a handshake of its own, if it were going to. The count
  // read afterwards must still be one.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer_->handshakes, 1) << "the second fetch waits for the first attempt";
  // One permit lets one handshake through. If the second fetch had begun another, it would stay at
  // the gate until its time limit and return no block.
  peer_->handshake_gate.add_permits(1);
  EXPECT_EQ(first.join_blocking()->blocks.size(), 1u);
  EXPECT_EQ(second.join_blocking()->blocks.size(), 1u);
  EXPECT_EQ(peer_->handshakes, 1);
  EXPECT_EQ(engine_->prepares, 1);
  EXPECT_EQ(store_->connect_group().size(), 0u) << "a success forgets the attempt";
}

TEST_F(RdmaFetchTest, HandshakeFailuresRollBackAndNameTheirCause) {
  struct Row {
    const char* name;
    std::function<void(FakePeerClient&, FakeFetchEngine&)> set_up;
    const char* text;
    // Counts the rollbacks the engine should see. The first three rows fail after queue pairs were
    // prepared, so one abort must follow. When the engine reports a handshake in progress, this
    // attempt prepared nothing and must not abort what belongs to another.
    int aborts;
  } rows[] = {
      {"rpc", [](FakePeerClient& p, FakeFetchEngine&) { p.handshake_mode = FakePeerClient::Mode::kFail; },
       "RdmaHandshake RPC failed: UNAVAILABLE: down", 1},
      {"empty metadata", [](FakePeerClient& p, FakeFetchEngine&) { p.handshake_reply.clear(); },
       "server returned empty handshake_metadata", 1},
      {"undecodable", [](FakePeerClient&, FakeFetchEngine& e) { e.refuse_metadata = true; },
       "invalid metadata: truncated", 1},
      {"in progress", [](FakePeerClient&, FakeFetchEngine& e) { e.prepare_in_progress = true; },
       "handshake to this peer already in progress", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both fakes are replaced before the store is made, so the counters start at zero and the
    // connection state is new. The row then changes the fakes the store already points to, which
    // works because nothing has been called on them yet.
    peer_ = std::make_shared<FakePeerClient>();
    engine_ = std::make_shared<FakeFetchEngine>();
    make_store();
    row.set_up(*peer_, *engine_);
    LogCapture log;
    EXPECT_TRUE(fetch({{1}}).empty());
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string("RDMA connect to 10.0.0.2:50055 failed: ") + row.text), std::string::npos)
        << text;
    EXPECT_EQ(engine_->aborts, row.aborts);
    EXPECT_EQ(peer_->queries, 0);
  }
}

TEST_F(RdmaFetchTest, MetaServerEntriesThatAreNoHostAndPortAreDropped) {
  make_store();
  meta_->nodes = {{"10.0.0.1:50055", 4}, {"10.0.0.2:50055", 2}, {"evil/path", 9}, {"http://10.0.0.3:7", 3},
                  {"file:///etc/passwd", 9}};
  LogCapture log;
  auto reply = runtime_.block_on(store_->query_prefix("ns", {{1}}));
  ASSERT_TRUE(reply);
  std::vector<std::string> names;
  for (const NodePrefix& n : *reply) names.push_back(n.node);
  EXPECT_EQ(names, (std::vector<std::string>{"10.0.0.1:50055", "10.0.0.2:50055", "http://10.0.0.3:7"}));
  const std::string text = log.text();
  EXPECT_EQ(common::testing_support::count_of(text, "not a host:port address"), 1) << text;
  EXPECT_NE(text.find("Ignoring 2 MetaServer node(s): not a host:port address (the first: \"evil/path\")"),
            std::string::npos)
      << text;
}

// However many unusable entries a MetaServer reply holds, and however long
// their names: one warning with their count and one clipped example.
TEST_F(RdmaFetchTest, AMetaServerReplyFullOfUnusableEntriesGivesOneShortWarning) {
  make_store();
  const std::string huge(1 << 20, 'x');
  // Placed first so that it becomes the example in the warning. Its name has 1,048,576 + 2 =
  // 1,048,578 bytes, the length the clipped text reports, and with the 10,000 short names the
  // count is 10,001.
  meta_->nodes.push_back({huge + "/1", 9});
  for (int i = 0; i < 10000; ++i) meta_->nodes.push_back({"bad/" + std::to_string(i), 9});
  meta_->nodes.push_back({"10.0.0.2:50055", 1});
  LogCapture log;
  auto reply = runtime_.block_on(store_->query_prefix("ns", {{1}}));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 1u);
  const std::string text = log.text();
  EXPECT_EQ(common::testing_support::count_of(text, "not a host:port address"), 1);
  EXPECT_NE(text.find("Ignoring 10001 MetaServer node(s)"), std::string::npos);
  EXPECT_NE(text.find("(truncated, 1048578 bytes)"), std::string::npos);
  EXPECT_LT(text.size(), 1024u) << "the name is not logged whole";
}

// Texts a peer chooses reach the log clipped: its status message, a gRPC
// failure's text, and the session id of a release that failed.
TEST_F(RdmaFetchTest, APeersOwnTextsAreClippedInTheLog) {
  make_store();
  serve({make_block(1, 1, 8, 8)});
  const std::string huge(1 << 20, 'y');
  {
    peer_->lock_reply.status = PeerStatus{false, huge};
    const std::string text = log_of_empty_fetch({{1}});
    EXPECT_NE(text.find("remote returned error: yyy"), std::string::npos);
    EXPECT_NE(text.find("(truncated, 1048576 bytes)"), std::string::npos);
    EXPECT_LT(text.size(), 1024u);
  }
  {
    // An absent status lets the fetch go on, so the block is read and the release is sent. That
    // release fails and carries the huge session id into the log by the second path.
    peer_->lock_reply.status.reset();
    peer_->lock_reply.transfer_session_id = huge;
    peer_->release_mode = FakePeerClient::Mode::kFail;
    LogCapture log;
    EXPECT_EQ(fetch({{1}}).size(), 1u);
    ASSERT_TRUE(eventually([&] { return peer_->releases == 1; }));
    // The fake's counter shows that the release call was made, not that its warning has been
    // written, so the log is read after a short pause.
    std::this_thread::sleep_for(200ms);
    const std::string text = log.text();
    EXPECT_NE(text.find("ReleaseTransferLock failed for session yyy"), std::string::npos) << text.substr(0, 300);
    EXPECT_LT(text.size(), 1024u);
  }
  const std::string marker = "…(truncated, 1048576 bytes)";
  // 256 bytes of the text are kept and the marker follows. The size of the marker is taken in
  // bytes, since its first character takes more than one byte in UTF-8.
  EXPECT_EQ(PeerCallError::status(huge).display_text().size(), 256u + marker.size());
}

// A control character in a peer's text is written escaped: a newline in it
// starts no line of its own.
TEST_F(RdmaFetchTest, APeersTextWithANewlineForgesNoLogLine) {
  make_store();
  serve({make_block(1, 1, 8, 8)});
  const std::string forged = "2024-01-01T00:00:00.000000Z ERROR nimbra: forged";
  {
    peer_->lock_reply.status = PeerStatus{false, "busy\n" + forged + "\r\x1b[2J"};
    const std::string text = log_of_empty_fetch({{1}});
    EXPECT_NE(text.find("remote returned error: busy\\n" + forged + "\\r\\u{1b}[2J\n"), std::string::npos) << text;
    // The whole capture holds one newline, the one that ends the warning. The peer's own newline,
    // carriage return and escape character appear as visible text, so its forged line stays inside
    // the real one.
    EXPECT_EQ(common::testing_support::count_of(text, "\n"), 1) << text;
  }
  {
    peer_->lock_reply.status.reset();
    peer_->lock_reply.transfer_session_id = "s\n" + forged;
    peer_->release_mode = FakePeerClient::Mode::kFail;
    LogCapture log;
    EXPECT_EQ(fetch({{1}}).size(), 1u);
    ASSERT_TRUE(eventually([&] { return peer_->releases == 1; }));
    std::this_thread::sleep_for(200ms);
    const std::string text = log.text();
    EXPECT_NE(text.find("ReleaseTransferLock failed for session s\\n" + forged + ": UNAVAILABLE: down\n"),
              std::string::npos)
        << text;
    // Looks for the forged text directly after a line break, which is how it would appear if the
    // session id had been written unescaped.
    EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
  }
  EXPECT_EQ(PeerCallError::status("UNAVAILABLE: a\nb").display_text(), "UNAVAILABLE: a\\nb");
}

}  // namespace
}  // namespace nimbra::core::backing
