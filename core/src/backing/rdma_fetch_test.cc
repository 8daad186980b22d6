#include "core/src/backing/rdma_fetch.h"

#include <gtest/gtest.h>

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
using testing_support::make_block;
namespace rt = common::rt;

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
  struct Row {
    std::uint32_t lock;
    std::chrono::milliseconds limit;
  } rows[] = {{120, 60s}, {71, 11s}, {70, 10s}, {60, 10s}, {30, 10s}, {20, 10s},
              {13, 6500ms}, {1, 500ms}, {0, 0ms}, {UINT32_MAX, std::chrono::seconds(UINT32_MAX - 60ull)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lock);
    EXPECT_EQ(read_time_limit(row.lock), row.limit);
    if (row.lock > 0) EXPECT_LT(read_time_limit(row.lock), std::chrono::seconds(row.lock));
  }
}

TEST(RdmaFetchPlan, AcceptsOnlyTheLeadingBlocksThatAreTheHashesAsked) {
  auto block = [](std::uint8_t h, std::uint64_t k) {
    return PeerBlock{Hash{h}, {PeerSlot{0x1000, k, 0, 0, 0}}};
  };
  const std::vector<Hash> asked = {{1}, {2}, {3}};
  struct Row {
    const char* name;
    std::vector<PeerBlock> reply;
    std::uint64_t limit;
    std::size_t count;
    std::size_t mismatch;
    bool over;
  } rows[] = {
      {"in order", {block(1, 10), block(2, 10), block(3, 10)}, UINT64_MAX, 3, SIZE_MAX, false},
      {"missing tail", {block(1, 10)}, UINT64_MAX, 1, SIZE_MAX, false},
      {"reordered", {block(2, 10), block(1, 10)}, UINT64_MAX, 0, 0, false},
      {"unasked in the middle", {block(1, 10), block(9, 10), block(3, 10)}, UINT64_MAX, 1, 1, false},
      {"more blocks than asked", {block(1, 1), block(2, 1), block(3, 1), block(4, 1)}, UINT64_MAX, 3, 3, false},
      {"byte limit", {block(1, 10), block(2, 10), block(3, 10)}, 25, 2, SIZE_MAX, true},
      {"first block too big", {block(1, UINT64_MAX)}, 1 << 20, 0, SIZE_MAX, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AcceptedBlocks got = accept_reply_blocks(row.reply, asked, row.limit);
    EXPECT_EQ(got.count, row.count);
    EXPECT_EQ(got.mismatch, row.mismatch);
    EXPECT_EQ(got.over_limit, row.over);
  }
}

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
  EXPECT_EQ(*bytes, (NumaBytes{{NumaNode(0), 160}, {NumaNode(1), 100}}));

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
}

TEST(RdmaPeerClients, ClientsAreCachedByTheAddressTextAndRefusalsAreNot) {
  std::vector<std::string> urls;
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

class RdmaFetchTest : public ::testing::Test {
 protected:
  RdmaFetchTest() : runtime_(rt::RuntimeOptions{.worker_threads = 3}) {
    pool_.emplace(*PinnedAllocator::new_global(8 << 20, 1, {}, source_));
    peer_ = std::make_shared<FakePeerClient>();
    engine_ = std::make_shared<FakeFetchEngine>();
    meta_ = std::make_shared<FakeMetaServer>();
    peer_->lock_reply.transfer_session_id = "session-1";
    peer_->lock_reply.lock_timeout_secs = 120;
  }
  ~RdmaFetchTest() override { store_.reset(); }

  void make_store(RdmaFetchOptions options = {}) {
    options.metrics = &metrics_.core();
    if (options.limits.handshake == PeerCallLimits{}.handshake) {
      options.limits = PeerCallLimits{200ms, 200ms, 200ms};
    }
    AllocateFn allocate = [this](std::uint64_t bytes, std::optional<NumaNode> node) -> PinnedAllocationRef {
      {
        std::lock_guard lock(mu_);
        allocations_.emplace_back(bytes, node);
      }
      return pool_->allocate(bytes, node.value_or(NumaNode::UNKNOWN));
    };
    store_ = std::make_shared<RdmaFetchStore>(
        meta_, engine_, allocate, "10.0.0.1:50055",
        [this](const std::string&) -> std::expected<std::shared_ptr<PeerClient>, std::string> { return peer_; },
        options);
  }

  // The peer's reply describes these blocks; their bytes stay here for the
  // reads, as they would stay in the peer's pool.
  void serve(std::vector<FakePeerBlock> blocks) {
    served_ = std::move(blocks);
    peer_->lock_reply.blocks.clear();
    for (const FakePeerBlock& b : served_) peer_->lock_reply.blocks.push_back(b.info());
  }

  FetchedBlocks fetch(std::vector<Hash> hashes) {
    return runtime_.block_on(store_->fetch(std::string(kPeer), "req-7", "ns", std::move(hashes)));
  }

  std::int64_t fetches(std::string_view status) const {
    return metrics_.sum_with("nimbra_rdma_fetch_total", "status", status);
  }
  std::uint64_t used() const { return pool_->usage().used; }
  std::size_t allocation_calls() {
    std::lock_guard lock(mu_);
    return allocations_.size();
  }
  std::vector<std::string> released() {
    std::lock_guard lock(peer_->mu);
    return peer_->released_sessions;
  }

  core::testing_support::TestMetrics metrics_;
  HostMemorySource source_;
  std::optional<PinnedAllocator> pool_;
  std::vector<FakePeerBlock> served_;  // outlives the runtime and the store
  rt::Runtime runtime_;
  std::shared_ptr<FakePeerClient> peer_;
  std::shared_ptr<FakeFetchEngine> engine_;
  std::shared_ptr<FakeMetaServer> meta_;
  std::shared_ptr<RdmaFetchStore> store_;
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::optional<NumaNode>>> allocations_;
};

TEST_F(RdmaFetchTest, ReadsEveryBlockIntoOneSlabPerNodeAndReleasesTheLock) {
  make_store();
  const std::vector<FakePeerBlock> blocks = {make_block(1, 3, 64, 64), make_block(2, 3, 64, 0),
                                             make_block(3, 2, 0, 32)};
  serve(blocks);
  const FetchedBlocks got = fetch({{1}, {2}, {3}});
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first, (common::BlockKey{"ns", blocks[i].hash}));
    EXPECT_TRUE(got[i].second->slot_numa().empty());
    EXPECT_EQ(bytes_of(*got[i].second), bytes_of(blocks[i]));
  }
  EXPECT_EQ(got[0].second->slots()[0]->shape(), RawBlock::Shape::kTwo);
  EXPECT_EQ(got[1].second->slots()[0]->shape(), RawBlock::Shape::kOne);
  EXPECT_EQ(got[2].second->slots()[0]->segments().size(), 1u) << "V alone makes a one-segment slot";
  EXPECT_EQ(allocation_calls(), 1u) << "one slab for the one node";
  EXPECT_EQ(engine_->completes, 1);
  EXPECT_EQ(peer_->handshakes, 1);
  EXPECT_TRUE(eventually([&] { return released() == std::vector<std::string>{"session-1"}; }));
  EXPECT_EQ(fetches("ok"), 1);
  EXPECT_EQ(metrics_.sum_with("nimbra_rdma_fetch_bytes", "status", "ok"), 3 * 128 + 3 * 64 + 2 * 32);

  // The connection is kept: the next fetch makes no handshake.
  fetch({{1}});
  EXPECT_EQ(peer_->handshakes, 1);
}

TEST_F(RdmaFetchTest, UnknownAndForeignPeerNodesAreReadIntoALocalNode) {
  const std::uint32_t nodes[] = {0, 1};
  pool_.emplace(*PinnedAllocator::new_numa(8 << 20, nodes, 1, {}, source_, PinnedAllocator::inline_node_runner()));
  make_store(RdmaFetchOptions{.local_nodes = {NumaNode(0), NumaNode(1)}});
  serve({make_block(1, 1, 100, 0, UINT32_MAX), make_block(2, 1, 100, 0, 5), make_block(3, 1, 50, 0, 1)});
  const FetchedBlocks got = fetch({{1}, {2}, {3}});
  ASSERT_EQ(got.size(), 3u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(allocations_, (std::vector<std::pair<std::uint64_t, std::optional<NumaNode>>>{
                              {200, NumaNode(0)}, {50, NumaNode(1)}}));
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
      {"oversized", {make_block(1, 1, 600, 0), make_block(2, 1, 600, 0)}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serve(row.reply);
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

TEST_F(RdmaFetchTest, ANullKPointerFailsTheReadDropsTheConnectionAndReleasesTheLock) {
  make_store();
  peer_->lock_reply.blocks = {PeerBlock{Hash{1}, {PeerSlot{0, 64, 0, 0, 0}}}};
  LogCapture log;
  EXPECT_TRUE(fetch({{1}}).empty());
  const std::string text = log.text();
  EXPECT_NE(text.find("RDMA transfer from 10.0.0.2:50055 failed: remote K ptr is null"), std::string::npos) << text;
  EXPECT_EQ(engine_->invalidations, 1);
  EXPECT_TRUE(eventually([&] { return released().size() == 1; }));
  EXPECT_EQ(fetches("error"), 1);
  EXPECT_EQ(used(), 0u);
}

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
  EXPECT_GE(slab_bytes, 2u * 4 * 8192) << "the slab is still reserved";

  // Everything else the pool can give; filled with a canary pattern.
  auto canary = pool_->allocate(pool_->usage().total - slab_bytes, NumaNode::UNKNOWN);
  ASSERT_TRUE(canary);
  std::memset(canary->ptr(), 0x5a, canary->size());
  engine_->complete_held();  // the late reads land now
  for (std::uint64_t i = 0; i < canary->size(); ++i) {
    ASSERT_EQ(static_cast<unsigned char>(canary->ptr()[i]), 0x5a) << "a late read hit reused memory at " << i;
  }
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
    EXPECT_EQ(released().size(), 1u) << "no session is known, so nothing is released";
  }
  {
    SCOPED_TRACE("release");
    peer_->query_mode = FakePeerClient::Mode::kAnswer;
    peer_->release_mode = FakePeerClient::Mode::kHang;
    LogCapture log;
    EXPECT_EQ(fetch({{1}}).size(), 1u) << "the release is not awaited";
    EXPECT_TRUE(eventually([&] { return peer_->releases == 2; }));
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
  peer_->lock_reply.status = PeerStatus{false, "not serving"};
  LogCapture log;
  EXPECT_TRUE(fetch({{1}}).empty());
  EXPECT_NE(log.text().find("Remote query to 10.0.0.2:50055 failed: remote returned error: not serving"),
            std::string::npos);
  EXPECT_EQ(fetches("error"), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(released().empty());
}

TEST_F(RdmaFetchTest, EmptyRepliesSucceedWithNothingAndAnEmptySessionSendsNoRelease) {
  make_store();
  peer_->lock_reply.transfer_session_id.clear();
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
  auto first = runtime_.spawn(store_->fetch(std::string(kPeer), "a", "ns", {{1}}));
  auto second = runtime_.spawn(store_->fetch(std::string(kPeer), "b", "ns", {{1}}));
  ASSERT_TRUE(eventually([&] { return peer_->handshakes == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer_->handshakes, 1) << "the second fetch waits for the first attempt";
  peer_->handshake_gate.add_permits(1);
  EXPECT_EQ(first.join_blocking()->size(), 1u);
  EXPECT_EQ(second.join_blocking()->size(), 1u);
  EXPECT_EQ(peer_->handshakes, 1);
  EXPECT_EQ(engine_->prepares, 1);
  EXPECT_EQ(store_->connect_group().size(), 0u) << "a success forgets the attempt";
}

TEST_F(RdmaFetchTest, HandshakeFailuresRollBackAndNameTheirCause) {
  struct Row {
    const char* name;
    std::function<void(FakePeerClient&, FakeFetchEngine&)> set_up;
    const char* text;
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
  EXPECT_EQ(common::testing_support::count_of(log.text(), "not a host:port address"), 2);
}

}  // namespace
}  // namespace nimbra::core::backing
