/*
 * Checks the pinned-memory stack from the bottom up: unit sizing and region creation in a single
 * pool, rotation over shards, the address mapping of slices, and the allocator that routes by NUMA
 * node. Pools draw their regions from one of two sources. AddressOnlySource hands out fake
 * addresses, so sizes in the GiB range cost nothing, while HostMemorySource is used wherever a
 * test writes to its slices. Handles drive most of the state under test, because dropping the last
 * one returns units, lowers the metrics and may release a region. Sources and metrics are
 * therefore declared before the pools and handles that refer to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "common/src/error/fatal.h"
#include "common/src/logging/log_capture_for_test.h"
#include "core/src/cache/metrics_for_test.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "core/src/pinned_pool/pinned_allocator.h"

namespace nimbra::core {
namespace {

using common::numa::NumaNode;
using common::testing_support::count_of;
using common::testing_support::LogCapture;

constexpr std::uint64_t kGiB = 1ull << 30;

// Hands out addresses without memory behind them: pool arithmetic on regions
// far larger than the machine (never dereferenced), and counts releases.
class AddressOnlySource final : public PinnedMemorySource {
 public:
  // Destruction bumps a counter owned by the source, so the source must outlive every pool and
  // slice made from it.
  struct Backing final : PinnedBacking {
    Backing(std::uint64_t size, std::atomic<int>* released) : size_(size), released_(released) {}
    ~Backing() override { released_->fetch_add(1); }
    // Every backing reports the same two bases, so regions from this source cannot be told apart
    // by address.
    std::byte* host_ptr() const noexcept override { return reinterpret_cast<std::byte*>(0x10000000); }
    std::uint64_t device_ptr() const noexcept override { return 0x7000000000; }
    std::uint64_t size() const noexcept override { return size_; }
    std::uint64_t size_;
    std::atomic<int>* released_;
  };
  // Kind and node are recorded before the failure check, so refused calls are counted too. The
  // vectors have no lock, which limits this source to creating pools from one thread at a time.
  common::TextResult<std::unique_ptr<PinnedBacking>> allocate(std::uint64_t size, PinnedMemoryKind kind,
                                                              NumaNode numa) override {
    kinds.push_back(kind);
    nodes.push_back(numa);
    if (fail_with) return std::unexpected(*fail_with);
    return std::make_unique<Backing>(size, &released);
  }
  std::vector<PinnedMemoryKind> kinds;
  std::vector<NumaNode> nodes;
  // Once set, this makes every later allocate call fail with the same text until it is cleared.
  std::optional<std::string> fail_with;
  std::atomic<int> released{0};
};

// Covers the three steps of the rule: default or hint, widening to keep the unit count within 32
// bits, and rounding up to a multiple of 512. In the 4 TiB row a unit of 1024 would give exactly
// 2^32 units, one more than 32 bits can count, hence 1025 before rounding. The 100-byte row shows
// that a unit may be larger than its region.
TEST(PinnedMemoryPool, UnitRule) {
  struct Case {
    std::uint64_t region, hint, unit;
  } cases[] = {
      {30 * kGiB, 0, 512},
      {4096 * kGiB, 0, 1536},  // 4 TiB needs 1025 bytes per unit, rounded to 1536
      {30 * kGiB, 1 << 20, 1 << 20},
      {30 * kGiB, 1000, 1024},
      {100, 0, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(PinnedMemoryPool::unit_size_for(c.region, c.hint), c.unit) << c.region << " " << c.hint;
  }
  // A hint too large to round still gives a multiple of 512 and no overflow.
  const std::uint64_t absurd = PinnedMemoryPool::unit_size_for(kGiB, UINT64_MAX);
  // Plain rounding of UINT64_MAX would wrap to 0, which also passes the remainder check; the
  // comparison with the region size rules that out.
  EXPECT_EQ(absurd % 512, 0u);
  EXPECT_GT(absurd, kGiB);

  AddressOnlySource source;
  auto pool = PinnedMemoryPool::create(30 * kGiB, {}, NumaNode::UNKNOWN, source);
  ASSERT_TRUE(pool.has_value());
  // 30 GiB / 512 is 62,914,560 with no remainder, so no tail is lost and the allocatable bytes
  // equal the whole region.
  EXPECT_EQ((*pool)->max_units(), 62'914'560u);
  EXPECT_EQ((*pool)->allocatable_bytes(), 30 * kGiB);
}

// Each row creates a pool twice from one source, first with success to see which kind was
// requested, then with a forced error to see the message. The prefix depends on the kind, while
// the source's own text is passed through unchanged. The first row sets both flags to show that
// huge pages win.
TEST(PinnedMemoryPool, RegionKindFollowsOptions) {
  struct Case {
    PoolOptions options;
    PinnedMemoryKind kind;
    std::string failure;
  } cases[] = {
      {{.use_hugepages = true, .ssd_enabled = true}, PinnedMemoryKind::kHugePages,
       "Failed to allocate pinned memory pool with huge pages: HugePageSizeUnavailable"},
      {{.ssd_enabled = true}, PinnedMemoryKind::kMmap,
       "Failed to allocate regular pinned memory pool: HugePageSizeUnavailable"},
      {{}, PinnedMemoryKind::kCudaHostAlloc,
       "Failed to allocate mapped pinned memory pool: HugePageSizeUnavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    AddressOnlySource source;
    auto ok = PinnedMemoryPool::create(kGiB, c.options, NumaNode(1), source);
    ASSERT_TRUE(ok.has_value());
    // The source is new for each row, so a single entry means that creation asked for memory once,
    // with no fallback to another kind.
    ASSERT_EQ(source.kinds.size(), 1u);
    EXPECT_EQ(source.kinds[0], c.kind);
    EXPECT_EQ(source.nodes[0], NumaNode(1));
    source.fail_with = "HugePageSizeUnavailable";
    auto failed = PinnedMemoryPool::create(kGiB, c.options, NumaNode(1), source);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), c.failure);
  }
  AddressOnlySource source;
  auto zero = PinnedMemoryPool::create(0, {}, NumaNode::UNKNOWN, source);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), "Pinned memory pool size must be greater than zero");
  // A zero size is rejected before the source is asked for anything.
  EXPECT_TRUE(source.kinds.empty());
}

// A region that cannot be made names the size the operator asked for and the
// option that sets it; a pool that is one of several also names its part.
TEST(PinnedMemoryPool, RegionFailureNamesTheAskedPoolSize) {
  constexpr std::string_view kCause = "Failed to allocate mapped pinned memory pool: "
                                      "CudaAllocFailed(cudaErrorMemoryAllocation)";
  // The part for this pool appears only when it differs from the size asked: 3 GiB over two shards
  // gives 1.5 GiB each, whereas a single shard gets everything and the note leaves the part out.
  struct Case {
    std::uint64_t asked;
    std::uint64_t shards;
    std::string note;
  } cases[] = {
      {0, 1, ""},
      {kGiB, 1, " (--pool-size 1.0 GiB asked; lower --pool-size to fit this host)"},
      {3 * kGiB, 2, " (--pool-size 3.0 GiB asked, 1.5 GiB for this pool; lower --pool-size to fit this host)"},
      {1024 * 1024 * kGiB, 1, " (--pool-size 1.0 PiB asked; lower --pool-size to fit this host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    AddressOnlySource source;
    source.fail_with = "CudaAllocFailed(cudaErrorMemoryAllocation)";
    // The first row leaves the asked size at 0 to get no note, so it needs a real total of 1 GiB
    // here; a total of 0 would fail earlier with the zero-size message.
    auto failed = ShardedPinnedPool::create(c.asked == 0 ? kGiB : c.asked, c.shards,
                                            {.asked_pool_size = c.asked}, NumaNode::UNKNOWN, source);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), std::string(kCause) + c.note);
  }
}

// A shard count of 0 is treated as 1. Division rounds down, so 10 GiB over three shards leaves one
// byte that belongs to no shard, and region_size reports the raw quotient rather than a multiple
// of the unit.
TEST(ShardedPinnedPool, ShardSizes) {
  AddressOnlySource source;
  auto one = ShardedPinnedPool::create(kGiB, 0, {}, NumaNode::UNKNOWN, source);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->pools().size(), 1u);
  auto three = ShardedPinnedPool::create(10 * kGiB, 3, {}, NumaNode::UNKNOWN, source);
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->pools().size(), 3u);
  for (const auto& pool : three->pools()) EXPECT_EQ(pool->region_size(), 10 * kGiB / 3);
  // Fewer bytes than shards: every shard would be empty.
  auto tiny = ShardedPinnedPool::create(2, 3, {}, NumaNode::UNKNOWN, source);
  // 2 / 3 rounds down to 0, so the first shard already fails with the pool's own zero-size error.
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error(), "Pinned memory pool size must be greater than zero");
}

// Each shard has 4096 bytes, or eight units of 512, which is small enough to follow the start
// position call by call.
TEST(ShardedPinnedPool, RoundRobinSkipsFullShards) {
  HostMemorySource source;
  auto sharded = ShardedPinnedPool::create(8192, 2, {}, NumaNode::UNKNOWN, source);
  ASSERT_TRUE(sharded.has_value());
  const auto& pools = sharded->pools();
  // The handles stay in scope to the end of the test on purpose: dropping one would return its
  // units and change which shard serves the later calls.
  auto fill = sharded->allocate(4096);  // call 1 starts at shard 0 and fills it
  ASSERT_TRUE(fill);
  EXPECT_EQ(&fill->pool(), pools[0].get());
  auto second = sharded->allocate(512);  // call 2 starts at shard 1
  ASSERT_TRUE(second);
  EXPECT_EQ(&second->pool(), pools[1].get());
  auto third = sharded->allocate(512);  // call 3 starts at the full shard 0
  ASSERT_TRUE(third);
  EXPECT_EQ(&third->pool(), pools[1].get());
  EXPECT_EQ(sharded->largest_free_allocation(), 3072u);
  EXPECT_FALSE(sharded->allocate(3073));  // nothing fits: the counter still moves
  // The fifth call starts at shard 0 again, finds it full and takes the last six units of shard 1.
  // The 3073-byte request before it needed seven.
  auto exact = sharded->allocate(3072);
  ASSERT_TRUE(exact);
  EXPECT_EQ(sharded->largest_free_allocation(), 0u);
}

TEST(ShardedPinnedPool, SlicesMapHostToDeviceAddresses) {
  HostMemorySource source;
  auto sharded = ShardedPinnedPool::create(1 << 20, 1, {}, NumaNode::UNKNOWN, source);
  ASSERT_TRUE(sharded.has_value());
  const auto& pool = *sharded->pools()[0];
  // Sizes are rounded up to whole units: 1 byte takes one unit and 1000 bytes take two, so b
  // begins right behind a at offset 512.
  auto a = sharded->allocate(1);
  auto b = sharded->allocate(1000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 512u);
  EXPECT_EQ(b->size(), 1024u);
  EXPECT_EQ(b->offset(), 512u);
  EXPECT_EQ(b->ptr(), pool.host_base() + 512);
  EXPECT_EQ(b->device_ptr(), pool.device_base() + 512);
  // Offsets are multiples of the unit, so this also requires the region's base to be aligned to
  // 512 bytes.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->ptr()) % 512, 0u);
  // The bytes are real and the slices do not overlap.
  std::memset(a->ptr(), 0xAA, a->size());
  std::memset(b->ptr(), 0xBB, b->size());
  // Byte 511 is the last of a and borders on b, so an overlap would have replaced it with 0xBB.
  EXPECT_EQ(std::to_integer<int>(a->ptr()[511]), 0xAA);

  // Both calls end exactly at the slice's limit, 100 + 924 = 1024 and 1024 + 0, and must be
  // accepted; an empty range may start one past the last byte.
  EXPECT_EQ(b->device_ptr_for(b->ptr() + 100, 924), b->device_ptr() + 100);
  EXPECT_EQ(b->device_ptr_for(b->ptr() + 1024, 0), b->device_ptr() + 1024);
  // The rows step just outside the slice. Offset 1 with length 1024 ends at 1025, and offset 1025
  // is out of range even for an empty length. In the last row 8 + UINT64_MAX would wrap to 7, so a
  // check that simply added the two would let it through.
  struct Bad {
    const std::byte* host;
    std::uint64_t len;
    const char* text;
  } bad[] = {
      {b->ptr() - 1, 1, "host pointer is before pinned allocation base"},
      {b->ptr() + 1, 1024, "mapped device pointer range exceeds pinned allocation"},
      {b->ptr() + 1025, 0, "mapped device pointer range exceeds pinned allocation"},
      {b->ptr() + 8, UINT64_MAX, "mapped device pointer range exceeds pinned allocation"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    try {
      (void)b->device_ptr_for(c.host, c.len);
      // Without this line a call that returns normally would let the row pass.
      ADD_FAILURE() << "no fault for " << c.text;
    } catch (const common::InternalFault& fault) {
      EXPECT_STREQ(fault.what(), c.text);
    }
  }
}

TEST(ShardedPinnedPool, RequestBeyondThirtyTwoBitUnitsLogsPerShard) {
  AddressOnlySource source;
  auto sharded = ShardedPinnedPool::create(4 * kGiB, 2, {}, NumaNode::UNKNOWN, source);
  ASSERT_TRUE(sharded.has_value());
  LogCapture logs;
  // 512 << 32 bytes need 2^32 units, one more than 32 bits hold. Both shards refuse and the loop
  // goes on after the first, which is why the message is expected twice.
  EXPECT_FALSE(sharded->allocate(512ull << 32));
  const std::string text = logs.text();
  EXPECT_EQ(count_of(text, "Pinned memory allocation error: request 2199023255552 bytes with unit "
                           "512 overflows u32 backing allocator (requested 2.0 TiB): "
                           "requested_bytes=2199023255552"),
            2)
      << text;
}

// Follows one region through copies of a handle, reuse of its range, and the end of the allocator
// that made it.
TEST(PinnedAllocation, LastHandleReturnsUnitsAndKeepsPoolAlive) {
  AddressOnlySource source;
  PinnedAllocationRef kept;
  {
    auto allocator = PinnedAllocator::new_global(4096, 1, {}, source);
    ASSERT_TRUE(allocator.has_value());
    // Takes all eight units of the only pool, so the 512-byte request that follows has to fail.
    kept = allocator->allocate(4096, NumaNode::UNKNOWN);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(allocator->allocate(512, NumaNode::UNKNOWN));
    auto second_holder = kept;
    second_holder.reset();
    EXPECT_EQ(allocator->usage().used, 4096u);  // another holder remains
    kept.reset();
    EXPECT_EQ(allocator->usage().used, 0u);
    // The temporary handle dies at the end of this statement, so the pool is empty again before
    // the next allocation.
    EXPECT_TRUE(allocator->allocate(4096, NumaNode::UNKNOWN));  // the range is free again
    kept = allocator->allocate(1024, NumaNode::UNKNOWN);
  }
  // The allocator is gone; its pool and region live on with the slice.
  EXPECT_EQ(source.released.load(), 0);
  // This was the last handle on the pool, so dropping it must release the region as well.
  kept.reset();
  EXPECT_EQ(source.released.load(), 1);
}

TEST(PinnedAllocator, PoolMetricsFollowSlicesAndPools) {
  testing_support::TestMetrics metrics;
  HostMemorySource source;
  PoolOptions options;
  // Pools keep a reference to these metrics rather than a copy, so the metrics object has to
  // outlive the surviving slice.
  options.metrics = &metrics.core();
  PinnedAllocationRef survivor;
  {
    auto allocator = PinnedAllocator::new_global(1 << 20, 2, options, source);
    ASSERT_TRUE(allocator.has_value());
    EXPECT_EQ(metrics.sum("nimbra_pool_capacity_bytes"), 1 << 20);
    // The two calls start at different shards, so a and survivor sit in separate pools. The metric
    // counts rounded sizes, 1024 and 512, not the 1000 and 1 requested.
    auto a = allocator->allocate(1000, NumaNode::UNKNOWN);
    survivor = allocator->allocate(1, NumaNode::UNKNOWN);
    EXPECT_EQ(metrics.sum("nimbra_pool_used_bytes"), 1024 + 512);
    a.reset();
    EXPECT_EQ(metrics.sum("nimbra_pool_used_bytes"), 512);
  }
  // One pool went with the allocator; the other lives on with its slice.
  EXPECT_EQ(metrics.sum("nimbra_pool_capacity_bytes"), 1 << 19);
  survivor.reset();
  EXPECT_EQ(metrics.sum("nimbra_pool_used_bytes"), 0);
  EXPECT_EQ(metrics.sum("nimbra_pool_capacity_bytes"), 0);

  // Byte counts beyond the signed 64-bit range are not recorded.
  EXPECT_FALSE(record_bytes(metrics->pool_used_bytes, 1ull << 63, 1));
  // 2^63 is one above the signed maximum, so the refused call must leave the sum at the 0 reached
  // before it.
  EXPECT_EQ(metrics.sum("nimbra_pool_used_bytes"), 0);
}

TEST(PinnedAllocator, NumaRouting) {
  HostMemorySource source;
  const std::uint32_t nodes[] = {0, 1};
  // The total is split evenly over the nodes: 1 MiB over two gives each 512 KiB, the figure the
  // free-space checks below start from.
  auto numa = PinnedAllocator::new_numa(1 << 20, nodes, 1, {}, source, PinnedAllocator::inline_node_runner());
  ASSERT_TRUE(numa.has_value());
  EXPECT_TRUE(numa->is_numa());
  EXPECT_EQ(numa->memory_regions().size(), 2u);
  auto on_one = numa->allocate(4096, NumaNode(1));
  ASSERT_TRUE(on_one);
  EXPECT_EQ(on_one->pool().numa(), NumaNode(1));
  EXPECT_EQ(numa->largest_free_allocation_for_node(NumaNode(0)), 512u * 1024);
  EXPECT_EQ(numa->largest_free_allocation_for_node(NumaNode(1)), 512u * 1024 - 4096);
  // A NUMA allocator does not borrow from other nodes: a node without a pool, or UNKNOWN, has no
  // free space to offer.
  EXPECT_EQ(numa->largest_free_allocation_for_node(NumaNode(7)), 0u);
  EXPECT_EQ(numa->largest_free_allocation_for_node(NumaNode::UNKNOWN), 0u);
  EXPECT_TRUE(numa->serves_node(NumaNode(0)));
  EXPECT_FALSE(numa->serves_node(NumaNode(7)));
  {
    LogCapture logs;
    EXPECT_FALSE(numa->allocate(4096, NumaNode(7)));
    EXPECT_FALSE(numa->allocate(4096, NumaNode::UNKNOWN));
    const std::string text = logs.text();
    // Both calls return null, but a count of one shows that only the UNKNOWN request logs this
    // message, not the one for node 7.
    EXPECT_EQ(count_of(text, "UNEXPECTED: allocate called with UNKNOWN NUMA node"), 1) << text;
  }
  auto global = PinnedAllocator::new_global(1 << 20, 1, {}, source);
  ASSERT_TRUE(global.has_value());
  EXPECT_FALSE(global->is_numa());
  // A global allocator ignores the node, so both requests are served by the same pool and the free
  // space drops by 8192 bytes.
  auto any_node = global->allocate(4096, NumaNode(7));
  auto no_node = global->allocate(4096, NumaNode::UNKNOWN);
  EXPECT_TRUE(any_node && no_node);
  EXPECT_EQ(global->largest_free_allocation_for_node(NumaNode(7)), (1u << 20) - 8192);
}

TEST(PinnedAllocator, NumaCreation) {
  {
    AddressOnlySource source;
    LogCapture logs;
    // An empty node list is not an error; the result is a working global allocator and a log line.
    auto empty = PinnedAllocator::new_numa(kGiB, {}, 1, {}, source, PinnedAllocator::inline_node_runner());
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->is_numa());
    EXPECT_NE(logs.text().find(
                  "NUMA allocator requested but no nodes provided, falling back to global allocator"),
              std::string::npos);
  }
  {
    // UNKNOWN entries count in the division; a repeated node keeps its last pool.
    AddressOnlySource source;
    // Three entries split 3 GiB into 1 GiB each, and two shards halve that to 512 MiB. The UNKNOWN
    // share is never created and the second entry for node 2 replaces the first, so only 1 GiB
    // remains in use.
    const std::uint32_t nodes[] = {2, UINT32_MAX, 2};
    std::vector<NumaNode> ran_on;
    // Runs the work on the calling thread and notes the node, which shows that UNKNOWN never
    // reaches the runner while the repeated node does so twice.
    PinnedAllocator::NodeRunner runner = [&](NumaNode node, std::function<common::TextStatus()> work) {
      ran_on.push_back(node);
      return work();
    };
    auto allocator = PinnedAllocator::new_numa(3 * kGiB, nodes, 2, {}, source, runner);
    ASSERT_TRUE(allocator.has_value());
    EXPECT_EQ(ran_on, (std::vector<NumaNode>{NumaNode(2), NumaNode(2)}));
    EXPECT_EQ(source.released.load(), 2);  // the first node-2 pool's two shards
    const auto regions = allocator->memory_regions();
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].length, kGiB / 2);
    EXPECT_EQ(allocator->usage().total, kGiB);
  }
  {
    AddressOnlySource source;
    const std::uint32_t nodes[] = {0, 1};
    // Fails for node 1 without running the work, standing for a thread that could not be placed on
    // that node. One failing node makes the whole creation fail.
    PinnedAllocator::NodeRunner runner = [](NumaNode node, std::function<common::TextStatus()> work)
        -> common::TextStatus {
      if (node == NumaNode(1)) return std::unexpected(std::string("CPU list is empty for NUMA node 1"));
      return work();
    };
    auto failed = PinnedAllocator::new_numa(kGiB, nodes, 1, {}, source, runner);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              "Failed to create pool on NUMA1: CPU list is empty for NUMA node 1. This is a fatal "
              "error during initialization. Please check system resources or disable NUMA affinity.");
    // The runner now succeeds and the source fails instead, so the error names node 0, the first
    // in the list, and wraps the pool's message.
    source.fail_with = "CudaAllocFailed(cudaErrorMemoryAllocation)";
    auto no_memory = PinnedAllocator::new_numa(kGiB, nodes, 1, {}, source, PinnedAllocator::inline_node_runner());
    ASSERT_FALSE(no_memory.has_value());
    EXPECT_EQ(no_memory.error(),
              "Failed to create pool on NUMA0: Failed to allocate mapped pinned memory pool: "
              "CudaAllocFailed(cudaErrorMemoryAllocation). This is a fatal error during "
              "initialization. Please check system resources or disable NUMA affinity.");
  }
}

// With three records, two slices and the free rest behind them use up the table. From then on 98
// of the 100 units are free but cannot be handed out, so usage reports the pool as full and the
// last request fails.
TEST(PinnedAllocator, UsageCountsExhaustedRecordTablesAsFull) {
  AddressOnlySource source;
  PoolOptions options;
  options.max_records = 3;
  auto allocator = PinnedAllocator::new_global(512 * 100, 1, options, source);
  ASSERT_TRUE(allocator.has_value());
  auto a = allocator->allocate(512, NumaNode::UNKNOWN);
  EXPECT_EQ(allocator->usage().used, 512u);
  auto b = allocator->allocate(512, NumaNode::UNKNOWN);  // the third and last record
  ASSERT_TRUE(a && b);
  const auto usage = allocator->usage();
  EXPECT_EQ(usage.used, usage.total);
  EXPECT_EQ(allocator->largest_free_allocation_for_node(NumaNode::UNKNOWN), 0u);
  EXPECT_FALSE(allocator->allocate(512, NumaNode::UNKNOWN));
}

// Four threads hold at most 32 slices of up to 256 KiB each, 32 MiB together out of 64 MiB, so
// shards see steady reuse. Correctness is judged only after all threads have ended.
TEST(PinnedAllocator, ConcurrentAllocateAndReleaseBalance) {
  HostMemorySource source;
  auto allocator = PinnedAllocator::new_global(64 << 20, 4, {}, source);
  ASSERT_TRUE(allocator.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread needs its own generator, since std::mt19937 is not synchronized; the fixed
      // seed repeats the random sequence but not the interleaving.
      std::mt19937 rng(t);
      std::vector<PinnedAllocationRef> held;
      for (int i = 0; i < 5000; ++i) {
        // At 32 held slices the first test fails and the branch below releases one instead, which
        // bounds what a thread can hold.
        if (held.size() < 32 && rng() % 2 == 0) {
          if (auto a = allocator->allocate(1 + rng() % (256 << 10), NumaNode::UNKNOWN)) {
            a->ptr()[0] = std::byte{1};
            held.push_back(std::move(a));
          }
        } else if (!held.empty()) {
          // Erasing a random entry drops its only handle, so units come back in a different order
          // than they were taken.
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(rng() % held.size()));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Slices still held are released when each thread's vector is destroyed, before join returns.
  EXPECT_EQ(allocator->usage().used, 0u);
  // Each shard has 16 MiB, so this value requires at least one shard whose free ranges have merged
  // back into a single region.
  EXPECT_EQ(allocator->largest_free_allocation_for_node(NumaNode::UNKNOWN), 16u << 20);
}

}  // namespace
}  // namespace nimbra::core
