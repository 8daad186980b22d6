/*
 * Exercises the storage engine from construction to teardown, with host memory and fake services
 * in place of the pinned, MetaServer and RDMA ones. The fixture supplies a configuration and a set
 * of seams, and each test builds an engine from them, fills its cache with one-unit blocks and
 * then checks cache order, pool usage, metrics, log lines and withdrawals. Expected numbers follow
 * from the pool size in units and the eviction round of 64 blocks. Tests of failed construction
 * compare an ordered event record shared by the fakes. Engines must be released by the end of a
 * test body, because the fixture then joins their insert workers.
 */
#include "core/src/storage/storage_engine.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"
#include "common/src/runtime/runtime.h"
#include "core/src/backing/ssd_files_for_test.h"
#include "core/src/cache/cache_policy_for_test.h"
#include "core/src/cache/metrics_for_test.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "core/src/storage/session_id.h"

namespace nimbra::core {
namespace {

using namespace std::chrono_literals;
using common::BlockKey;
using common::numa::NumaNode;
using common::testing_support::count_of;
using common::testing_support::LogCapture;
namespace rt = common::rt;

// Pool sizes, blocks and requests are multiples of this, and it is also the configured value size
// hint. A request of 2 units therefore shows up as 8.0 KiB in log text.
constexpr std::uint64_t kUnit = 4096;

// Spreads n over two hash bytes, high byte first: 200 gives {0, 200} and 300 gives {1, 44}. Keys
// stay distinct below 65536, and the namespace must match the one used by one_block_batch.
BlockKey key(std::uint32_t n) {
  return BlockKey{"ns", {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}};
}
// The end is exclusive, so keys_range(10, 74) is exactly one eviction round of 64 keys.
std::vector<BlockKey> keys_range(std::uint32_t first, std::uint32_t end) {
  std::vector<BlockKey> out;
  for (std::uint32_t i = first; i < end; ++i) out.push_back(key(i));
  return out;
}

// A block of one slot over the first `size` bytes of `allocation`.
SealedBlockRef block_over(const PinnedAllocationRef& allocation, std::uint64_t size) {
  // The segment shares ownership of the allocation. The memory goes back to the pool only when the
  // last holder of the block, cache or lease, lets go.
  std::vector<RawBlockRef> slots{
      std::make_shared<const RawBlock>(std::vector<Segment>{Segment::cut(allocation, allocation->ptr(), size)})};
  return std::make_shared<const SealedBlock>(std::vector<std::int32_t>{0}, std::move(slots));
}

// An ordered record of what the fakes saw, shared between them.
struct Events {
  // Needed because fakes may report from other threads than the one that runs the test.
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string e) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(e));
  }
  // Returns a copy and leaves the record as it is, so a second call sees the earlier events again.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Stands in for the MetaServer client and records what it is told. The insert worker registers
// hashes from its own thread while the test reads, hence the mutex and the atomic flag.
struct FakeMetaServer final : MetaServerClient {
  void try_register_namespace(std::string, std::vector<std::vector<std::uint8_t>> hashes) override {
    std::lock_guard lock(mu);
    registered += hashes.size();
  }
  void try_unregister(std::span<const BlockKey> keys) override {
    std::lock_guard lock(mu);
    // Each call becomes one element of its own, which lets tests count eviction rounds by counting
    // withdrawals. The keys are copied because the span need not outlive the call.
    withdrawals.emplace_back(keys.begin(), keys.end());
  }
  asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> query_prefix(
      std::string, std::vector<std::vector<std::uint8_t>>) override {
    co_return std::vector<NodePrefix>{};
  }
  void stop() override {
    stopped = true;
    // The event record is optional; only the rollback test, which checks the order of release,
    // attaches one.
    if (events) events->add("metaserver stopped");
  }
  // Copies the list without clearing it. Tests that share this fake between engines compare sizes
  // before and after instead of expecting an empty list.
  std::vector<std::vector<BlockKey>> taken_withdrawals() {
    std::lock_guard lock(mu);
    return withdrawals;
  }

  std::mutex mu;
  std::vector<std::vector<BlockKey>> withdrawals;  // guarded by mu
  std::uint64_t registered = 0;                    // guarded by mu
  std::atomic<bool> stopped{false};
  Events* events = nullptr;
  std::string addr, advertise;
  std::uint64_t depth = 0;
};

// Records registrations and releases, and can be told to refuse a registration. It holds the event
// record by reference, so the record must be declared before any engine that owns this fake.
struct FakeRdmaEngine final : RdmaTransferEngine {
  explicit FakeRdmaEngine(Events& events) : events(events) {}
  std::uint64_t num_qps() const override { return 0; }
  common::TextStatus register_memory(std::span<const PinnedAllocator::MemoryRegion> regions) override {
    // Recorded before the error is considered, so a refused registration also leaves an event.
    events.add(fmt::format("register {}", regions.size()));
    if (!register_error.empty()) return std::unexpected(register_error);
    return {};
  }
  common::TextStatus unregister_memory(std::span<const std::uint64_t> bases) override {
    // The hook runs before this fake's own event. Whatever the hook records therefore appears
    // ahead of the unregister entry and describes the state at the moment when unregistering
    // starts.
    if (on_unregister) on_unregister();
    events.add(fmt::format("unregister {}", bases.size()));
    return {};
  }
  Events& events;
  std::string register_error;
  std::function<void()> on_unregister;
};

// Host memory whose regions report their release.
struct RecordingSource final : PinnedMemorySource {
  explicit RecordingSource(Events& events) : events(events) {}
  common::TextResult<std::unique_ptr<PinnedBacking>> allocate(std::uint64_t size, PinnedMemoryKind kind,
                                                              NumaNode numa) override {
    auto inner = host.allocate(size, kind, numa);
    if (!inner) return inner;
    // Real host memory is wrapped rather than replaced, so pools work normally and only the
    // release of a region becomes visible.
    return std::unique_ptr<PinnedBacking>(new Recorded(std::move(*inner), events));
  }
  struct Recorded final : PinnedBacking {
    Recorded(std::unique_ptr<PinnedBacking> inner, Events& events) : inner(std::move(inner)), events(events) {}
    // A destructor body runs before the members are destroyed, so the event is recorded just
    // before the host memory itself goes.
    ~Recorded() override { events.add("region freed"); }
    std::byte* host_ptr() const noexcept override { return inner->host_ptr(); }
    std::uint64_t device_ptr() const noexcept override { return inner->device_ptr(); }
    std::uint64_t size() const noexcept override { return inner->size(); }
    std::unique_ptr<PinnedBacking> inner;
    Events& events;
  };
  HostMemorySource host;
  Events& events;
};

// Owns everything that engines and workers refer to: metrics, memory source, fake MetaServer and
// runtime. The seams it hands out capture the fixture, so no engine may outlive it.
class StorageEngineTest : public ::testing::Test {
 protected:
  // A MetaServer address is set by default, so the seams must supply a client unless a test clears
  // the address.
  StorageConfig config() const {
    StorageConfig c;
    c.hint_value_size = kUnit;
    c.metaserver_addr = "http://meta:7000";
    c.enable_lfu_admission = lfu_admission_;
    return c;
  }

  StorageEngineSeams seams() {
    StorageEngineSeams s;
    s.memory_source = &source_;
    s.node_runner = PinnedAllocator::inline_node_runner();
    // Reads meta_ when an engine is built, not when seams() is called. A test that wants a fresh
    // fake can replace meta_ at any time before construction; engines built without doing so share
    // one fake.
    s.metaserver = [this](const std::string& addr, const std::string& advertise, std::uint64_t depth)
        -> common::TextResult<std::shared_ptr<MetaServerClient>> {
      meta_->addr = addr;
      meta_->advertise = advertise;
      meta_->depth = depth;
      return meta_;
    };
    s.metrics = &metrics_.core();
    s.runtime = &runtime_;
    // The worker records into metrics_, so it runs on a thread the fixture
    // joins (it ends once the test has let go of its engines).
    s.start_insert_worker = [this](InsertDeps deps) -> common::TextResult<std::shared_ptr<WritePipeline>> {
      auto [sender, receiver] = rt::mpsc::unbounded_channel<InsertWorkerCommand>();
      std::lock_guard lock(workers_mu_);
      // The receiver and the worker's handles move into the thread. The pipeline returned below
      // holds the sender, and the loop ends once that sender is destroyed along with the engine.
      workers_.emplace_back([receiver = std::move(receiver), deps = std::move(deps)]() mutable {
        write_path::insert_worker_loop(std::move(receiver), std::move(deps));
      });
      return std::make_shared<WritePipeline>(std::move(sender));
    };
    return s;
  }

  // Runs after the test body's locals are gone but before the fixture's members are destroyed, so
  // the workers can still record into the metrics. An engine kept alive in the fixture would make
  // the join wait forever.
  void TearDown() override {
    std::lock_guard lock(workers_mu_);
    for (auto& worker : workers_) worker.join();
  }

  // Reports a failed construction as a non-fatal failure and returns null, so callers that go on
  // to use the engine rely on construction having worked. The pool size is given in units: 16
  // means 64 KiB.
  std::shared_ptr<StorageEngine> build(std::uint64_t units, StorageConfig c, std::vector<std::uint32_t> nodes = {}) {
    auto engine = StorageEngine::new_with_config(units * kUnit, false, std::move(c), nodes, seams());
    EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error());
    return engine ? *engine : nullptr;
  }
  std::shared_ptr<StorageEngine> build(std::uint64_t units) { return build(units, config()); }

  // Allocates and caches one single-unit block per key, in order (so the
  // first key is the least recently used).
  void fill(StorageEngine& engine, std::uint32_t first, std::uint32_t end,
            std::optional<NumaNode> node = std::nullopt) {
    std::vector<CacheEntry> entries;
    for (std::uint32_t i = first; i < end; ++i) {
      auto allocation = engine.allocate(kUnit, node);
      // Inside a helper this assertion ends only fill, not the calling test.
      ASSERT_TRUE(allocation) << i;
      entries.emplace_back(key(i), block_over(allocation, kUnit));
    }
    // Caching waits until all units are allocated. A fill that needs more room than the pool has
    // can evict older entries, but never entries of the same fill.
    cache_all(engine, std::move(entries));
  }
  // Caches the entries in order. Under TinyLFU an entry whose estimate the
  // count-min sketch happens to put below the least recent entry's (a hash
  // collision) is refused; it is offered again, each offer counting it once
  // more, until the cache takes it, so the order is the same under either
  // policy.
  static void cache_all(StorageEngine& engine, std::vector<CacheEntry> entries) {
    for (CacheEntry& entry : entries) {
      bool cached = false;
      for (int offer = 0; offer < 8 && !cached; ++offer) {
        // Entries are offered one at a time so that a refusal concerns exactly one entry. Any
        // outcome other than a refusal counts as cached.
        cached = engine.read_cache()->batch_insert({entry})[0] != CacheInsertOutcome::kRejected;
      }
      ASSERT_TRUE(cached) << common::debug_string(entry.first);
    }
  }
  std::int64_t sum(std::string_view name) const { return metrics_.sum(name); }
  // Metrics of their own for one case of a table; they outlive the workers.
  testing_support::TestMetrics& fresh_metrics() { return more_metrics_.emplace_back(); }

  // The default value selects the policy without admission; the parameterised fixture sets the
  // flag in its constructor, before any test body calls config().
  bool lfu_admission_ = false;  // the cache policy of config()
  testing_support::TestMetrics metrics_;
  // A deque keeps references to existing elements valid when it grows at the end. With a vector,
  // the second case of a table could move metrics that the first case's worker still uses.
  std::deque<testing_support::TestMetrics> more_metrics_;
  HostMemorySource source_;
  std::shared_ptr<FakeMetaServer> meta_ = std::make_shared<FakeMetaServer>();
  std::mutex workers_mu_;
  std::vector<std::thread> workers_;  // guarded by workers_mu_
  // Last: its tasks end before anything they might still hold goes away.
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2}};
};

// Eviction, clean-up and inserts: the same outcome under either cache policy.
class StorageEnginePolicyTest : public StorageEngineTest,
                                public ::testing::WithParamInterface<testing_support::CachePolicy> {
 protected:
  // Setting the flag here is enough for both policies to run the same test bodies, since config()
  // reads it on each call.
  StorageEnginePolicyTest() { lfu_admission_ = testing_support::lfu_admission(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Policies, StorageEnginePolicyTest, testing_support::all_cache_policies(),
                         testing_support::cache_policy_name);

TEST_F(StorageEngineTest, BuildsEveryPartAndWiresTheMetaServer) {
  StorageConfig c = config();
  c.blockwise_alloc = true;
  c.transfer_lock_timeout = 7s;
  auto engine = build(16, c);
  ASSERT_TRUE(engine);
  EXPECT_EQ(meta_->addr, "http://meta:7000");
  // The test leaves the advertised address and the queue depth unset, so these two expectations
  // pin the defaults of StorageConfig as they reach the client factory.
  EXPECT_EQ(meta_->advertise, "127.0.0.1:50055");
  EXPECT_EQ(meta_->depth, 256u);
  EXPECT_EQ(engine->metaserver(), meta_);
  EXPECT_TRUE(engine->blockwise_alloc());
  EXPECT_EQ(engine->transfer_locks()->timeout(), 7s);
  EXPECT_FALSE(engine->allocator()->is_numa());
  EXPECT_EQ(engine->allocator()->usage().total, 16 * kUnit);
  EXPECT_FALSE(engine->ssd());
  EXPECT_FALSE(engine->rdma());
  EXPECT_FALSE(engine->remote_fetch());  // no RDMA: no remote tier
  EXPECT_TRUE(engine->write_pipeline()->worker_running());
}

// Covers the path without eviction: 8 of 16 units are used and 2 are requested.
TEST_P(StorageEnginePolicyTest, RequestThatFitsTouchesNothing) {
  auto engine = build(16);
  fill(*engine, 0, 8);
  const auto order = engine->read_cache()->keys_in_order();
  const std::uint64_t used = engine->allocator()->usage().used;

  auto allocation = engine->allocate(2 * kUnit, std::nullopt);
  ASSERT_TRUE(allocation);
  EXPECT_GE(allocation->size(), 2 * kUnit);
  EXPECT_EQ(engine->read_cache()->keys_in_order(), order);
  EXPECT_EQ(engine->allocator()->usage().used, used + 2 * kUnit);
  EXPECT_TRUE(meta_->taken_withdrawals().empty());
  // Checking that nothing was recorded is stricter than checking for a sum of 0: it also rules out
  // a counter that was touched with a zero.
  EXPECT_FALSE(metrics_.recorded("nimbra_cache_block_evictions"));
  EXPECT_FALSE(metrics_.recorded("nimbra_cache_eviction_reclaimed_bytes"));
  // The gauge follows cached blocks, not pool usage, so the 2 units just allocated are not part of
  // it.
  EXPECT_EQ(sum("nimbra_cache_resident_bytes"), static_cast<std::int64_t>(8 * kUnit));
}

TEST_P(StorageEnginePolicyTest, EvictsRoundsOf64LeastRecentFirstUntilTheNodeHasRoom) {
  auto engine = build(200);
  fill(*engine, 0, 200);  // the pool is full
  // Keys 0..9 become the most recently used.
  const auto touched = keys_range(0, 10);
  // The returned references die with this statement, so only the recency of the keys changes. If
  // they were kept, these ten blocks would count as still referenced.
  ASSERT_EQ(engine->read_cache()->get_blocks(touched).size(), 10u);

  // Round 1 frees units 10..73 (64), too few; round 2 frees 74..137, and the
  // joined region of 128 units suffices.
  auto allocation = engine->allocate(100 * kUnit, std::nullopt);
  ASSERT_TRUE(allocation);

  const auto withdrawals = meta_->taken_withdrawals();
  ASSERT_EQ(withdrawals.size(), 2u);  // one per round
  EXPECT_EQ(withdrawals[0], keys_range(10, 74));
  EXPECT_EQ(withdrawals[1], keys_range(74, 138));
  auto expected_left = keys_range(138, 200);
  for (auto& k : touched) expected_left.push_back(k);
  EXPECT_EQ(engine->read_cache()->keys_in_order(), expected_left);
  // Rounds are taken whole: 100 units were needed, yet two rounds of 64 evict 128 blocks. That
  // leaves 200 - 128 = 72 units resident.
  EXPECT_EQ(sum("nimbra_cache_block_evictions"), 128);
  EXPECT_EQ(sum("nimbra_cache_eviction_reclaimed_bytes"), static_cast<std::int64_t>(128 * kUnit));
  EXPECT_EQ(sum("nimbra_cache_resident_bytes"), static_cast<std::int64_t>(72 * kUnit));
  EXPECT_FALSE(metrics_.recorded("nimbra_cache_block_evictions_still_referenced"));
  EXPECT_FALSE(metrics_.recorded("nimbra_pool_alloc_failures"));
}

TEST_P(StorageEnginePolicyTest, StillReferencedBlocksAreCountedAndEvictionGoesOn) {
  auto engine = build(200);
  fill(*engine, 0, 200);
  // A lease on blocks 0..9; touching the others afterwards leaves 0..9 the
  // least recently used.
  auto leased = engine->read_cache()->get_blocks(keys_range(0, 10));
  ASSERT_EQ(leased.size(), 10u);
  // This result is dropped at once, unlike the lease above, so keys 10 to 199 gain recency without
  // being pinned.
  ASSERT_EQ(engine->read_cache()->get_blocks(keys_range(10, 200)).size(), 190u);

  // Round 1 takes 0..63: 0..9 are leased, so only units 10..63 (54) come
  // free; 60 units need round 2 (64..127).
  auto allocation = engine->allocate(60 * kUnit, std::nullopt);
  ASSERT_TRUE(allocation);
  EXPECT_EQ(meta_->taken_withdrawals().size(), 2u);
  EXPECT_EQ(sum("nimbra_cache_block_evictions"), 128);
  EXPECT_EQ(sum("nimbra_cache_block_evictions_still_referenced"), 10);
  // Reclaimed bytes measure memory that really came back: 128 evicted blocks less the 10 leased
  // ones make 118 units.
  EXPECT_EQ(sum("nimbra_cache_eviction_reclaimed_bytes"), static_cast<std::int64_t>(118 * kUnit));

  // The lease's memory returns when the lease lets go.
  const std::uint64_t used = engine->allocator()->usage().used;
  // These blocks left the cache in round 1, so the lease is their last holder and dropping it
  // returns all 10 units to the pool.
  leased.clear();
  EXPECT_EQ(engine->allocator()->usage().used, used - 10 * kUnit);
}

TEST_P(StorageEnginePolicyTest, ExhaustionLogsOneErrorLineAndCountsAFailure) {
  auto engine = build(16);
  // Everything is held outside the cache: evicting cannot help.
  std::vector<PinnedAllocationRef> held;
  // Four allocations of 4 units use up all 16, and none of them is a cached block. The cache is
  // empty, so there is nothing to evict.
  for (int i = 0; i < 4; ++i) held.push_back(engine->allocate(4 * kUnit, std::nullopt));

  // Capturing starts after the set-up, so the line counted below can come only from the one
  // failing request.
  LogCapture log;
  EXPECT_FALSE(engine->allocate(2 * kUnit, std::nullopt));
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "Pinned memory pool exhausted; cannot satisfy allocation: requested=8.0 KiB "
                           "used=64.0 KiB total=64.0 KiB numa=None"),
            1)
      << text;
  EXPECT_EQ(sum("nimbra_pool_alloc_failures"), 1);
  EXPECT_FALSE(metrics_.recorded("nimbra_cache_block_evictions"));
}

TEST_P(StorageEnginePolicyTest, EvictsEverythingBeforeFailingWhenAllIsLeased) {
  auto engine = build(16);
  fill(*engine, 0, 16);
  // Holding this list keeps each block's memory in use. Eviction still removes all 16 entries from
  // the cache, but no unit comes free and the request fails with the cache already empty.
  const auto leased = engine->read_cache()->get_blocks(keys_range(0, 16));

  LogCapture log;
  EXPECT_FALSE(engine->allocate(kUnit, std::nullopt));
  EXPECT_EQ(count_of(log.text(), "Pinned memory pool exhausted"), 1);
  EXPECT_EQ(engine->read_cache()->size(), 0u);
  EXPECT_EQ(sum("nimbra_cache_block_evictions"), 16);
  EXPECT_EQ(sum("nimbra_cache_block_evictions_still_referenced"), 16);
  EXPECT_EQ(sum("nimbra_pool_alloc_failures"), 1);
}

// Requests that no pool of the node could ever serve fail at once: the cache
// is left as it was.
TEST_P(StorageEnginePolicyTest, RequestNoPoolCanEverServeFailsWithoutEvicting) {
  struct Case {
    const char* name;
    std::uint64_t shards;
    std::uint64_t request_units;
  };
  // The limit is the largest single pool, not the total. With 2 shards each holds 8 of the 16
  // units, so a request for 9 can never be met even though it is smaller than the whole.
  const Case cases[] = {
      {"larger than the whole pool", 1, 17},
      {"larger than one shard, smaller than all", 2, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own metrics, so the expected failure count is 1 both times and does not
    // add up over the loop.
    testing_support::TestMetrics& fresh = fresh_metrics();
    StorageConfig cfg = config();
    cfg.pool_shards = c.shards;
    StorageEngineSeams s = seams();
    s.metrics = &fresh.core();
    auto built = StorageEngine::new_with_config(16 * kUnit, false, cfg, {}, s);
    ASSERT_TRUE(built) << built.error();
    auto engine = *built;
    fill(*engine, 0, 16);
    const auto order = engine->read_cache()->keys_in_order();
    // Both cases report to the same fake MetaServer, so this baseline is compared rather than
    // assuming that there were no withdrawals at all.
    const std::size_t withdrawals = meta_->taken_withdrawals().size();

    LogCapture log;
    EXPECT_FALSE(engine->allocate(c.request_units * kUnit, std::nullopt));
    EXPECT_EQ(count_of(log.text(), "Pinned memory pool exhausted"), 1);
    EXPECT_EQ(engine->read_cache()->keys_in_order(), order);
    EXPECT_EQ(meta_->taken_withdrawals().size(), withdrawals);
    EXPECT_FALSE(fresh.recorded("nimbra_cache_block_evictions"));
    EXPECT_EQ(fresh.sum("nimbra_pool_alloc_failures"), 1);
  }
}

TEST_F(StorageEngineTest, ZeroBytesYieldNothingWithoutTouchingAnything) {
  auto engine = build(4);
  fill(*engine, 0, 4);
  // The pool is full, so any request for real bytes would have to evict here. The unchanged cache
  // shows that a size of 0 returns before eviction is considered.
  EXPECT_FALSE(engine->allocate(0, std::nullopt));
  EXPECT_EQ(engine->read_cache()->size(), 4u);
  EXPECT_FALSE(metrics_.recorded("nimbra_pool_alloc_failures"));
}

TEST_P(StorageEnginePolicyTest, PerNodePoolsRefuseUnservedNodesAtOnce) {
  auto engine = build(32, config(), {0, 1});  // 16 units per node
  ASSERT_TRUE(engine->allocator()->is_numa());
  // Fills node 0 completely and leaves node 1 empty. There is both something to evict and free
  // memory elsewhere, and neither must be used for a node that has no pool.
  fill(*engine, 0, 16, NumaNode(0));
  const auto order = engine->read_cache()->keys_in_order();

  struct Case {
    std::optional<NumaNode> numa;
    const char* shown;
    int unexpected_lines;  // the allocator's own line for UNKNOWN
  };
  // An absent node and UNKNOWN are handled alike with per-node pools, but the exhaustion line
  // shows what the caller passed: None in one case, the wrapped number in the other.
  const Case cases[] = {
      {NumaNode(7), "numa=Some(NumaNode(7))", 0},
      {std::nullopt, "numa=None", 1},
      {NumaNode::UNKNOWN, "numa=Some(NumaNode(4294967295))", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    LogCapture log;
    EXPECT_FALSE(engine->allocate(kUnit, c.numa));
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "Pinned memory pool exhausted"), 1) << text;
    EXPECT_EQ(count_of(text, c.shown), 1) << text;
    EXPECT_EQ(count_of(text, "UNEXPECTED: allocate called with UNKNOWN NUMA node"), c.unexpected_lines) << text;
    EXPECT_EQ(engine->read_cache()->keys_in_order(), order);
  }
  EXPECT_TRUE(meta_->taken_withdrawals().empty());
  EXPECT_FALSE(metrics_.recorded("nimbra_cache_block_evictions"));
  // One engine serves all three cases, so the failures add up across the loop, one per refused
  // request.
  EXPECT_EQ(sum("nimbra_pool_alloc_failures"), 3);
}

TEST_P(StorageEnginePolicyTest, EvictionOrderIsGlobalAcrossNodes) {
  auto engine = build(200, config(), {0, 1});  // 100 units per node
  fill(*engine, 0, 100, NumaNode(1));    // older: node 1
  fill(*engine, 100, 200, NumaNode(0));  // newer: node 0
  // Node 0 needs room. Round 1 takes 64 of node 1's blocks (no help there);
  // round 2 takes node 1's last 36 and node 0's first 28.
  auto allocation = engine->allocate(kUnit, NumaNode(0));
  ASSERT_TRUE(allocation);
  EXPECT_EQ(engine->read_cache()->keys_in_order(), keys_range(128, 200));
  EXPECT_EQ(meta_->taken_withdrawals().size(), 2u);
  // A single unit on node 0 costs all 100 of node 1's older blocks plus 28 of node 0's, because
  // recency is kept in one order for all nodes and not per node.
  EXPECT_EQ(sum("nimbra_cache_block_evictions"), 128);
}

TEST_P(StorageEnginePolicyTest, AllocationCallback) {
  auto engine = build(4);
  const AllocationCallback callback = engine->allocation_callback();
  // This allocation is held to the end of the test: it fills the fourth unit of the pool and stays
  // valid after the engine is dropped below.
  auto allocation = callback(kUnit, std::nullopt);
  ASSERT_TRUE(allocation);
  EXPECT_EQ(engine->allocator()->usage().used, kUnit);

  fill(*engine, 0, 3);  // the pool is full; a 0-byte request must not evict
  EXPECT_FALSE(callback(0, std::nullopt));
  EXPECT_EQ(engine->read_cache()->size(), 3u);
  EXPECT_FALSE(metrics_.recorded("nimbra_pool_alloc_failures"));

  // As an SSD tier's allocate function it reaches the same engine.
  const backing::AllocateFn as_ssd = callback;
  EXPECT_TRUE(as_ssd(kUnit, std::nullopt));  // one round takes all three
  EXPECT_EQ(engine->read_cache()->size(), 0u);
  EXPECT_EQ(sum("nimbra_cache_block_evictions"), 3);

  // The callback copies are still alive at this point, so the expired pointer shows that they do
  // not own the engine. Called afterwards, they return null instead of reaching a destroyed
  // object.
  std::weak_ptr<StorageEngine> weak = engine;
  engine.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(callback(kUnit, std::nullopt));
}

TEST_P(StorageEnginePolicyTest, CleanupOfAnEmptyCacheReturnsZeros) {
  auto engine = build(4);
  // Compares with a default-constructed value, in which all four counts are 0.
  EXPECT_EQ(engine->cleanup_memory_cache(), MemoryCacheCleanupStats{});
  EXPECT_TRUE(meta_->taken_withdrawals().empty());
  EXPECT_FALSE(metrics_.recorded("nimbra_cache_block_evictions"));
  EXPECT_FALSE(metrics_.recorded("nimbra_cache_eviction_reclaimed_bytes"));
}

TEST_P(StorageEnginePolicyTest, CleanupDrainsTheCacheAndReportsLeasedBlocks) {
  struct Case {
    const char* name;
    bool one_allocation;  // all three blocks cut from one allocation
    std::uint64_t reclaimed;
  };
  // The leased block decides what comes back. With separate allocations the other two blocks free
  // 2 units; cut from one allocation, the leased block keeps all 3 units in use and nothing is
  // reclaimed.
  const Case cases[] = {{"own allocations", false, 2 * kUnit}, {"shared allocation", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestMetrics& fresh = fresh_metrics();
    auto meta = std::make_shared<FakeMetaServer>();
    // Replaced before construction so that the factory hands this fake to the new engine, which
    // makes the withdrawal count start from zero in each case.
    meta_ = meta;
    StorageEngineSeams s = seams();
    s.metrics = &fresh.core();
    auto engine = *StorageEngine::new_with_config(8 * kUnit, false, config(), {}, s);
    std::vector<CacheEntry> entries;
    PinnedAllocationRef shared = c.one_allocation ? engine->allocate(3 * kUnit, std::nullopt) : nullptr;
    for (std::uint32_t i = 0; i < 3; ++i) {
      PinnedAllocationRef a = c.one_allocation ? shared : engine->allocate(kUnit, std::nullopt);
      // In the shared case block i starts i units into the allocation, so the three segments lie
      // side by side without overlap.
      std::vector<RawBlockRef> slots{std::make_shared<const RawBlock>(
          std::vector<Segment>{Segment::cut(a, a->ptr() + (c.one_allocation ? i * kUnit : 0), kUnit)})};
      entries.emplace_back(key(i), std::make_shared<const SealedBlock>(std::vector<std::int32_t>{0}, slots));
    }
    // Lets go of the test's own handle, so the allocation is held by the blocks alone and the
    // lease below is the only thing that can keep it in use.
    shared.reset();
    const SealedBlockRef leased = entries[1].second;
    cache_all(*engine, std::move(entries));
    entries.clear();

    const MemoryCacheCleanupStats stats = engine->cleanup_memory_cache();
    // Three blocks evicted with 3 units of footprint, then the bytes that really came back, then
    // the one block still held by the test. Footprint and reclaimed bytes differ whenever a lease
    // is out.
    EXPECT_EQ(stats, (MemoryCacheCleanupStats{3, 3 * kUnit, c.reclaimed, 1}));
    EXPECT_EQ(engine->read_cache()->size(), 0u);
    ASSERT_EQ(meta->taken_withdrawals().size(), 1u);
    EXPECT_EQ(meta->taken_withdrawals()[0], keys_range(0, 3));
    EXPECT_EQ(fresh.sum("nimbra_cache_block_evictions"), 3);
    EXPECT_EQ(fresh.sum("nimbra_cache_block_evictions_still_referenced"), 1);
    EXPECT_EQ(fresh.sum("nimbra_cache_eviction_reclaimed_bytes"), static_cast<std::int64_t>(c.reclaimed));
    // Resident bytes drop to 0 although the leased block still occupies pool memory, because the
    // gauge stops counting a block when it leaves the cache.
    EXPECT_EQ(fresh.sum("nimbra_cache_resident_bytes"), 0);
  }
}

TEST_P(StorageEnginePolicyTest, FilterKeepsTheMissesAndLeavesTheCacheOrderAlone) {
  auto engine = build(8);
  fill(*engine, 0, 3);
  const auto order = engine->read_cache()->keys_in_order();
  // Keys 2 and 0 are cached and key 9 is not, so exactly one hash should remain. Key 0 is the
  // oldest entry, and a lookup that refreshed recency would change the order compared below.
  BlockHashSet hashes{key(2).hash, key(0).hash, key(9).hash};
  engine->filter_hashes_not_in_cache_inplace("ns", hashes);
  EXPECT_EQ(hashes, (BlockHashSet{key(9).hash}));
  EXPECT_EQ(engine->read_cache()->keys_in_order(), order);
  EXPECT_FALSE(metrics_.recorded("nimbra_cache_block_hits"));

  // The same hash is cached under the other namespace. It stays in the set because a lookup
  // matches namespace and hash together.
  BlockHashSet other_namespace{key(0).hash};
  engine->filter_hashes_not_in_cache_inplace("other", other_namespace);
  EXPECT_EQ(other_namespace.size(), 1u);
}

TEST_P(StorageEnginePolicyTest, TransferLockHoldsTheBlocks) {
  auto engine = build(8);
  fill(*engine, 0, 2);
  const auto found = engine->read_cache()->get_blocks(keys_range(0, 2));
  const std::string id = engine->lock_blocks_for_transfer("peer:1", found);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(engine->transfer_locks()->session_count(), 1u);
  EXPECT_EQ(found[0].second.use_count(), 3);  // cache, this list, the session
  // The release answers with the number of blocks the session held, here both of them.
  EXPECT_EQ(engine->transfer_locks()->release(id), 2u);
}

// Builds a batch that fills slot 0 of block n. With total_slots 1 this completes the block; with 2
// it stays partial until slot 1 arrives. The pool must have a free unit, since the allocation is
// used without a check.
RawSaveBatch one_block_batch(StorageEngine& engine, std::uint32_t n, std::uint64_t total_slots) {
  RawSaveBatch batch;
  batch.namespace_ = "ns";
  batch.total_slots = total_slots;
  RawSaveLayer layer;
  layer.allocs.push_back(LayerAlloc::contiguous(engine.allocate(kUnit, std::nullopt)));
  layer.hashes.push_back(key(n).hash);
  layer.slot_id = 0;
  layer.block_size = kUnit;
  batch.layers.push_back(std::move(layer));
  return batch;
}

TEST_P(StorageEnginePolicyTest, SavesReachTheCacheThroughTheInsertWorker) {
  auto engine = build(8);
  ASSERT_TRUE(engine->send_raw_insert(one_block_batch(*engine, 5, 1)));
  // The worker handles commands in order: once a GC answer is back, the
  // insert before it has been handled.
  (void)engine->write_pipeline()->gc_stale_inflight_blocking(1h);
  EXPECT_EQ(engine->read_cache()->keys_in_order(), keys_range(5, 6));
  // The worker thread writes this count, so it is read under the fake's own mutex.
  std::lock_guard lock(meta_->mu);
  EXPECT_EQ(meta_->registered, 1u);
}

TEST_F(StorageEngineTest, HandOffToADeadInsertWorkerIsReported) {
  StorageEngineSeams s = seams();
  s.start_insert_worker = [](InsertDeps) -> common::TextResult<std::shared_ptr<WritePipeline>> {
    auto [sender, receiver] = rt::mpsc::unbounded_channel<InsertWorkerCommand>();
    return std::make_shared<WritePipeline>(std::move(sender));  // the receiver is gone: the worker has ended
  };
  auto engine = *StorageEngine::new_with_config(8 * kUnit, false, config(), {}, s);
  RawSaveBatch batch = one_block_batch(*engine, 1, 1);
  // Establishes that the batch holds one unit, which makes the drop to 0 after the failed
  // hand-over meaningful.
  EXPECT_EQ(engine->allocator()->usage().used, kUnit);

  LogCapture log;
  auto sent = engine->send_raw_insert(std::move(batch));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "insert worker is not running; save batch dropped");
  EXPECT_EQ(count_of(log.text(), "Save batch not handed to the insert worker"), 1);
  EXPECT_EQ(engine->allocator()->usage().used, 0u);  // the batch's memory is back
}

TEST_F(StorageEngineTest, GcAgesOutPartialBlocksAndFailedRemoteMarks) {
  auto engine = build(8);
  // Two slots are expected and one is delivered, so the worker keeps the block as partial along
  // with its memory.
  ASSERT_TRUE(engine->send_raw_insert(one_block_batch(*engine, 1, 2)));  // slot 1 of 2 never comes
  engine->prefetch().mark_failed_remote("req");
  const auto [partial, marks] = runtime_.block_on([engine]() -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
    // A maximum age of zero makes both entries stale however recent they are. The insert was
    // queued earlier and commands are handled in order, so the partial block already exists when
    // the clean-up runs.
    co_return co_await engine->gc_stale_inflight(0ns, 0ns);
  });
  EXPECT_EQ(partial, 1u);
  EXPECT_EQ(marks, 1u);
  // Ageing out the partial block also returns its unit to the pool.
  EXPECT_EQ(engine->allocator()->usage().used, 0u);
}

TEST_F(StorageEngineTest, BuildsOnTheCallingThreadsRuntimeOnly) {
  StorageEngineSeams s = seams();
  s.runtime = nullptr;
  auto off_runtime = StorageEngine::new_with_config(8 * kUnit, false, config(), {}, s);
  ASSERT_FALSE(off_runtime);
  EXPECT_EQ(off_runtime.error(), "storage engine must be created on the asynchronous runtime");
  // The runtime is checked before the MetaServer client is made, so there is no client to stop in
  // this case.
  EXPECT_FALSE(meta_->stopped);  // nothing was started

  // The coroutine runs on one of the runtime's threads, where the lookup of the current runtime
  // succeeds although the seams name none.
  auto on_runtime = runtime_.block_on([this]() -> asio::awaitable<bool> {
    StorageEngineSeams inner = seams();
    inner.runtime = nullptr;
    // The production defaults: the worker's own detached thread, recording
    // into the process-wide metrics (which outlive it).
    inner.start_insert_worker = nullptr;
    inner.metrics = nullptr;
    auto built = StorageEngine::new_with_config(8 * kUnit, false, config(), {}, inner);
    co_return built.has_value();
  });
  EXPECT_TRUE(on_runtime);
}

TEST_F(StorageEngineTest, UnavailableServicesFailClearly) {
  struct Case {
    const char* name;
    std::function<void(StorageConfig&, StorageEngineSeams&)> set_up;
    std::string error;
  };
  // Declared before the table because one of its entries captures this record by reference.
  Events events;
  const Case cases[] = {
      {"NICs without an RDMA engine",
       [](StorageConfig& c, StorageEngineSeams&) { c.nics = std::vector<std::string>{"mlx5_0", "mlx5_1"}; },
       "Failed to initialise RDMA transport (nics=[\"mlx5_0\", \"mlx5_1\"]): RDMA transfer engine is not "
       "available in this build"},
      {"a NIC that does not exist",
       [](StorageConfig& c, StorageEngineSeams& s) {
         c.nics = std::vector<std::string>{"nope0"};
         s.rdma.create_engine = [](std::span<const std::string> nics, std::uint64_t)
             -> common::TextResult<std::shared_ptr<RdmaTransferEngine>> {
           return std::unexpected(fmt::format("rdma device not found: {}", nics[0]));
         };
       },
       "Failed to initialise RDMA transport (nics=[\"nope0\"]): rdma device not found: nope0"},
      {"a registration failure",
       [&events](StorageConfig& c, StorageEngineSeams& s) {
         c.nics = std::vector<std::string>{"mlx5_0"};
         s.rdma.create_engine = [&events](std::span<const std::string>, std::uint64_t)
             -> common::TextResult<std::shared_ptr<RdmaTransferEngine>> {
           auto engine = std::make_shared<FakeRdmaEngine>(events);
           // The RDMA engine itself is created; it is the later registration of the pool regions
           // that fails, and both kinds of failure must carry the same prefix.
           engine->register_error = "backend error: ibv_reg_mr failed";
           return engine;
         };
       },
       "Failed to initialise RDMA transport (nics=[\"mlx5_0\"]): backend error: ibv_reg_mr failed"},
      {"a MetaServer address without a client",
       [](StorageConfig&, StorageEngineSeams& s) { s.metaserver = nullptr; },
       "Failed to initialise MetaServer client (addr=http://meta:7000): MetaServer client is not available in "
       "this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, since a stopped flag left over from the previous case would satisfy
    // the check below.
    meta_ = std::make_shared<FakeMetaServer>();
    StorageConfig cfg = config();
    StorageEngineSeams s = seams();
    // Applied after the defaults, so that a case can override either the configuration or a seam.
    c.set_up(cfg, s);
    auto engine = StorageEngine::new_with_config(8 * kUnit, false, cfg, {}, s);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), c.error);
    // The last case removes the client factory, so no client was started there and there is
    // nothing to check.
    if (s.metaserver) EXPECT_TRUE(meta_->stopped);  // the started loop does not run on
  }
}

// A construction that fails late releases what it built, newest first: the
// SSD tier's queues close, the RDMA regions are unregistered before the
// regions are freed, and the MetaServer loop is stopped.
TEST_F(StorageEngineTest, FailedConstructionRollsBackInOrder) {
  backing::testing_support::ScratchDir dir;
  Events events;
  RecordingSource source(events);
  meta_->events = &events;
  std::optional<rt::mpsc::Receiver<backing::SsdWriteCommand>> ssd_writes;
  std::weak_ptr<backing::SsdBackingStore> ssd_store;
  // Starts as true so that the test also fails if the SSD pipeline starter is never called.
  bool allocated_while_building = true;

  StorageConfig cfg = config();
  cfg.nics = std::vector<std::string>{"mlx5_0"};
  // Two shards give two memory regions, which is why the expected events hold counts of 2 and two
  // separate region releases.
  cfg.pool_shards = 2;
  backing::SsdCacheConfig ssd;
  ssd.paths = {dir / "cache.dat"};
  ssd.capacity_bytes = 1 << 20;
  cfg.ssd_cache = ssd;

  StorageEngineSeams s = seams();
  s.memory_source = &source;
  s.rdma.create_engine = [&](std::span<const std::string>, std::uint64_t)
      -> common::TextResult<std::shared_ptr<RdmaTransferEngine>> {
    auto engine = std::make_shared<FakeRdmaEngine>(events);
    engine->on_unregister = [&] {
      // Evaluated at the moment the regions are unregistered. An empty but open queue would also
      // return no command, so it is the expired store that shows here that the tier has gone; the
      // end of the test checks for a closed queue explicitly.
      const bool closed = ssd_writes && !ssd_writes->try_recv() && ssd_store.expired();
      events.add(closed ? "ssd closed" : "ssd still open");
    };
    return engine;
  };
  s.ssd_pipelines = backing::SsdPipelines{
      [&](std::weak_ptr<backing::SsdBackingStore> store, rt::mpsc::Receiver<backing::SsdWriteCommand> rx,
          std::shared_ptr<backing::UringIoEngine>, std::uint32_t) {
        // Only a weak reference is kept, because a strong one would hold the store open and hide
        // whether the rollback releases it.
        ssd_store = store;
        ssd_writes.emplace(std::move(rx));
        // The callback does not reach an engine under construction.
        allocated_while_building = store.lock()->allocate()(kUnit, std::nullopt) != nullptr;
      },
      nullptr};
  // Fails the last step that can fail, so the MetaServer client, pools, RDMA transport and SSD
  // tier all exist and have to be released.
  s.start_insert_worker = [](InsertDeps) -> common::TextResult<std::shared_ptr<WritePipeline>> {
    return std::unexpected(std::string("failed to spawn insert worker thread"));
  };

  auto engine = StorageEngine::new_with_config(8 * kUnit, false, cfg, {}, s);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "failed to spawn insert worker thread");
  EXPECT_FALSE(allocated_while_building);
  // The order mirrors the engine's members from last to first: SSD store, RDMA transport,
  // allocator with its two regions, then the guard that stops the MetaServer client. Moving a
  // member in the class would change this list.
  EXPECT_EQ(events.take(), (std::vector<std::string>{"register 2", "ssd closed", "unregister 2",
                                                     "region freed", "region freed", "metaserver stopped"}));
  ASSERT_TRUE(ssd_writes);
  auto closed = ssd_writes->try_recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), rt::TryRecvError::kClosed);
}

TEST_F(StorageEngineTest, SsdFailureAfterRdmaUnregistersAndFrees) {
  Events events;
  RecordingSource source(events);
  StorageConfig cfg = config();
  // Without an address no client is built, so this case covers the release of RDMA and memory on
  // their own.
  cfg.metaserver_addr.reset();
  cfg.nics = std::vector<std::string>{"mlx5_0"};
  backing::SsdCacheConfig ssd;
  ssd.paths = {"/var/tmp/never-created.dat"};
  // A depth of 0 makes the SSD step fail right after the RDMA regions were registered, so the
  // regions must still be unregistered before they are freed.
  ssd.write_queue_depth = 0;  // refused before any file is made
  cfg.ssd_cache = ssd;
  StorageEngineSeams s = seams();
  s.memory_source = &source;
  s.rdma.create_engine = [&](std::span<const std::string>, std::uint64_t)
      -> common::TextResult<std::shared_ptr<RdmaTransferEngine>> { return std::make_shared<FakeRdmaEngine>(events); };
  auto engine = StorageEngine::new_with_config(8 * kUnit, false, cfg, {}, s);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "failed to initialise SSD backing store: SSD write queue depth must be at least 1");
  EXPECT_EQ(events.take(), (std::vector<std::string>{"register 1", "unregister 1", "region freed"}));
}

TEST_F(StorageEngineTest, SsdTierAllocatesThroughTheEngine) {
  backing::testing_support::ScratchDir dir;
  StorageConfig cfg = config();
  backing::SsdCacheConfig ssd;
  ssd.paths = {dir / "cache.dat"};
  ssd.capacity_bytes = 1 << 20;
  cfg.ssd_cache = ssd;
  // The tier's own pipelines start tasks on the calling thread's runtime.
  auto engine = runtime_.block_on([&]() -> asio::awaitable<std::shared_ptr<StorageEngine>> {
    StorageEngineSeams s = seams();
    // With no runtime in the seams the engine uses the one this coroutine runs on, as the server
    // does at start-up.
    s.runtime = nullptr;
    auto built = StorageEngine::new_with_config(4 * kUnit, false, cfg, {}, s);
    co_return built ? *built : nullptr;
  });
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->ssd());
  EXPECT_FALSE(engine->ssd()->numa_aware());
  fill(*engine, 0, 4);  // the pool is full
  // Memory for blocks read back from SSD evicts like the save path's.
  auto allocation = engine->ssd()->allocate()(kUnit, std::nullopt);
  EXPECT_TRUE(allocation);
  // The tier received its callback before the engine was complete, yet it evicts through the
  // finished engine. One round takes up to 64 blocks, so all 4 go although a single unit was
  // requested.
  EXPECT_EQ(sum("nimbra_cache_block_evictions"), 4);
}

TEST_F(StorageEngineTest, RemoteFetchNeedsBothRdmaAndTheMetaServer) {
  // Declared ahead of the engines because their transports write an event when they unregister
  // during destruction.
  Events events;
  int made = 0;
  StorageEngineSeams s = seams();
  s.rdma.create_engine = [&](std::span<const std::string>, std::uint64_t)
      -> common::TextResult<std::shared_ptr<RdmaTransferEngine>> { return std::make_shared<FakeRdmaEngine>(events); };
  s.remote_fetch = [&](RemoteFetchDeps deps) -> std::shared_ptr<RemotePrefixSource> {
    ++made;
    EXPECT_TRUE(deps.metaserver);
    EXPECT_TRUE(deps.transport);
    EXPECT_EQ(deps.advertise, "10.0.0.1:50055");
    EXPECT_TRUE(deps.pool_nodes.empty()) << "one global pool";
    EXPECT_EQ(deps.pool_capacity, 8 * kUnit);
    // Returning null is allowed: construction goes on without a remote tier, as the successful
    // result below shows.
    return nullptr;
  };
  StorageConfig with_meta = config();
  with_meta.nics = std::vector<std::string>{"mlx5_0"};
  with_meta.advertise_addr = "10.0.0.1:50055";
  auto both = StorageEngine::new_with_config(8 * kUnit, false, with_meta, {}, s);
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE((*both)->rdma());
  EXPECT_EQ((*both)->rdma()->region_bases().size(), 1u);
  EXPECT_EQ(made, 1);

  StorageConfig rdma_only = with_meta;
  // Everything else stays as in the first engine, so the missing address alone explains why the
  // factory is not called again and the count stays at 1.
  rdma_only.metaserver_addr.reset();
  auto without_meta = StorageEngine::new_with_config(8 * kUnit, false, rdma_only, {}, s);
  ASSERT_TRUE(without_meta) << without_meta.error();
  EXPECT_FALSE((*without_meta)->metaserver());
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace nimbra::core
