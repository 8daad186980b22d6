// How the engine sets itself up: the NUMA layout of its pinned pools from the
// detected topology, and the SSD tier's padding of host segments, which a
// save and load round trip on the emulated GPU must survive byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/backing/ssd_files_for_test.h"
#include "core/src/lease/query_lease_manager.h"
#include "core/src/offload/engine_for_test.h"
#include "core/src/offload/nimbo_engine.h"
#include "core/src/pinned_pool/host_memory_source.h"

namespace nimbra::core {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using common::numa::NumaNode;
using common::numa::NumaTopology;

// Turns a result into a string, so that a failed comparison prints the engine's message and not
// just false.
std::string text(const std::expected<void, EngineError>& r) { return r ? "ok" : r.error().display_text(); }

ContextLayerBatch one_layer(const std::string& instance, std::int32_t device, std::uint64_t data_ptr,
                            std::uint64_t bytes_per_block, std::uint64_t blocks) {
  ContextLayerBatch b;
  b.instance_id = instance;
  b.namespace_ = "ns";
  b.device_id = device;
  b.tp_size = 1;
  b.world_size = 1;
  b.num_layers = 1;
  b.layer_names = {"l"};
  b.layer_ids = {0};
  b.data_ptrs = {data_ptr};
  // Exactly the bytes the blocks take, with no slack: four blocks of 1024 give 4096.
  b.size_bytes = {blocks * bytes_per_block};
  b.num_blocks = {blocks};
  b.bytes_per_block = {bytes_per_block};
  // A stride of 0 is accepted because it is compared with bytes_per_block only for two segments.
  b.kv_stride_bytes = {0};
  b.segments = {1};
  return b;
}

TEST(EngineSetupTest, PinnedPoolsFollowTheTopology) {
  ASSERT_TRUE(emu::EmuControl::attach()) << "not running on the emulated platform";
  struct Case {
    const char* what;
    std::vector<std::uint32_t> cpu_nodes;
    std::map<std::int32_t, NumaNode> gpus;
    bool numa_affinity;
    std::vector<std::uint32_t> pools;  // empty: one global pool
    std::string register_gpu0;
  };
  // The whole display text, including the "invalid argument: " prefix that text() shows for this
  // kind of error.
  const std::string numa_text =
      "invalid argument: NUMA-aware allocation is enabled, but GPU 0 NUMA affinity is unknown. Please ensure "
      "nvidia-smi is available and GPU NUMA topology is detectable, or disable NUMA-aware allocation.";
  // The rows separate two questions: which pools are built, and whether GPU 0 can register. With
  // two CPU nodes and both GPUs on node 1, a pool on node 1 is expected. Without any GPU affinity,
  // pools on nodes 0 and 1 are expected, and registration fails because the GPU's node is unknown.
  // The last row has the same unknown GPU but one global pool, so it succeeds.
  const Case cases[] = {
      {"one CPU node", {0}, {{0, NumaNode(0)}}, true, {}, "ok"},
      {"two CPU nodes, GPU-local pools", {0, 1}, {{0, NumaNode(1)}, {1, NumaNode(1)}}, true, {1}, "ok"},
      {"two CPU nodes, no GPU affinity", {0, 1}, {}, true, {0, 1}, numa_text},
      {"affinity switched off", {0, 1}, {{0, NumaNode(1)}}, false, {}, "ok"},
      {"unknown GPU node with a global pool", {0}, {}, true, {}, "ok"},
  };
  // Declared before the loop so that the workers and the memory source, which the seams refer to,
  // outlive each harness built inside it.
  StandInWorkers workers;
  HostMemorySource memory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineHarness h;
    // Made anew for each row, since build takes the seams by move.
    NimboEngineSeams seams;
    NumaTopology topology;
    topology.numa_nodes = c.cpu_nodes;
    topology.gpu_numa = c.gpus;
    seams.detect_topology = [topology] { return topology; };
    seams.spawn_workers = workers.factory();
    seams.storage.memory_source = &memory;
    seams.storage.node_runner = PinnedAllocator::inline_node_runner();
    StorageConfig config;
    config.numa_affinity = c.numa_affinity;
    ASSERT_TRUE(h.build(config, std::move(seams), 4ull << 20)) << c.what;
    const PinnedAllocator& allocator = *h.engine->storage()->allocator();
    // An empty pools list stands for the single global pool, so is_numa must be false exactly for
    // those rows.
    EXPECT_EQ(allocator.is_numa(), !c.pools.empty()) << c.what;
    for (std::uint32_t node : c.pools) EXPECT_TRUE(allocator.serves_node(NumaNode(node))) << c.what;
    EXPECT_EQ(text(h.run(h.engine->register_context_layer_batch(one_layer("i", 0, 0x1000, 1024, 4)))),
              c.register_gpu0)
        << c.what;
    // The instance made by the batch stays registered either way.
    EXPECT_EQ(h.engine->list_instance_ids(), std::vector<std::string>{"i"}) << c.what;
  }
}

TEST(EngineSetupTest, SsdPaddingKeepsBlocksIntactThroughSaveAndLoad) {
  ASSERT_TRUE(emu::EmuControl::attach()) << "not running on the emulated platform";
  // Declared before the harness and therefore destroyed after it, so the directory outlasts the
  // engine that has its cache file there.
  backing::testing_support::ScratchDir dir;
  EmuGpus gpus(1);
  EngineHarness h;
  StorageConfig config;
  config.hint_value_size = 4096;
  // Having an SSD cache is what makes registration pad the host segments; without it the sizes
  // checked below would not be rounded to 512.
  config.ssd_cache = backing::SsdCacheConfig{{dir / "cache.dat"}, 1, 16ull << 20};
  ASSERT_TRUE(h.build(config));

  constexpr std::uint64_t kOdd = 1000;  // padded to 1024 in host memory
  constexpr std::uint64_t kBlocks = 4;
  // Room for K and V of four blocks: 2 * 4 * 1000 = 8000 bytes, with K at 0 to 3999 and V at 4000
  // to 7999.
  DeviceMemory src(gpus, 0, 2 * kBlocks * kOdd), dst(gpus, 0, 2 * kBlocks * kOdd);
  src.write(0, pattern(src.size(), 5));
  // K region then V region: K and V of a block apart.
  auto batch = [&](const std::string& id, const DeviceMemory& m) {
    // one_layer describes a single segment of 4000 bytes. The lines below widen it to 8000 bytes
    // in two segments with a stride of 4000, which exceeds the 1000 bytes per block and so makes
    // the layer split.
    ContextLayerBatch b = one_layer(id, 0, m.address(), kOdd, kBlocks);
    b.size_bytes = {m.size()};
    b.kv_stride_bytes = {kBlocks * kOdd};
    b.segments = {2};
    return b;
  };
  ASSERT_EQ(text(h.run(h.engine->register_context_layer_batch(batch("writer", src)))), "ok");
  // Both instances use namespace ns, so blocks saved through the writer can be loaded by the
  // reader into separate GPU memory.
  ASSERT_EQ(text(h.run(h.engine->register_context_layer_batch(batch("reader", dst)))), "ok");
  const auto registration = (*h.engine->get_instance("writer"))->get_gpu(0)->get_registration("l");
  ASSERT_TRUE(registration);
  // 1000 bytes round up to 1024 per segment, and K plus V make 2048 per block.
  EXPECT_EQ(registration->host_segment_bytes, 1024u);
  EXPECT_EQ(registration->host_block_bytes, 2048u);

  // Block 0 is saved under hash 1 and block 3 under hash 2. Blocks 1 and 2 are left out, so the
  // saved blocks are not neighbours on the GPU.
  std::vector<LayerSave> layers{LayerSave{"l", {0, 3}, hashes_of({1, 2})}};
  ASSERT_EQ(text(h.run(h.engine->batch_save_kv_blocks_from_ipc_with_numa_hint("writer", 0, 0, 0, std::move(layers),
                                                                              std::nullopt))),
            "ok");
  // The blocks are waited for, and both must be found, before a lease is made from them.
  PrefetchReady ready = h.wait_for_prefix("ns", hashes_of({1, 2}), 2);
  ASSERT_EQ(ready.hit(), 2u);
  for (const SealedBlockRef& block : ready.blocks) {
    // The cached segments must have the padded length; an unpadded 1000 would leave a remainder of
    // 488.
    for (const Segment& segment : block->slots()[0]->segments()) EXPECT_EQ(segment.len % 512, 0u);
  }
  auto lease = h.engine->create_query_lease("reader", ready.blocks);
  ASSERT_TRUE(lease);
  LoadStateRecord record;
  // The lease holds the blocks in prefix order, so hash 1 goes to GPU block 1 and hash 2 to GPU
  // block 2. Source and target ids differ, so a load that reused the saved ids would fail the
  // comparison.
  ASSERT_EQ(text(h.engine->batch_load_kv_blocks_multi_layer("reader", 0, 0, record.name(), {"l"},
                                                            {LeaseLoad{*lease, {1, 2}}})),
            "ok");
  // The record tells when the load has finished; dst must not be read before that.
  ASSERT_EQ(wait_for_record(record), 1);
  // Joins the K and V parts of one block, reading 1000 bytes of each and no padding. For block 3
  // they start at 3000 and 7000.
  auto block_bytes = [&](const DeviceMemory& m, std::uint64_t b) {
    std::vector<std::byte> out = m.read(b * kOdd, kOdd);
    const auto v = m.read(kBlocks * kOdd + b * kOdd, kOdd);
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  // Source block 0 must have arrived in block 1 and source block 3 in block 2, with K and V both
  // intact.
  EXPECT_EQ(block_bytes(dst, 1), block_bytes(src, 0));
  EXPECT_EQ(block_bytes(dst, 2), block_bytes(src, 3));
}

}  // namespace
}  // namespace nimbra::core

namespace nimbra::core {
namespace {

// A handshake port that records what it is asked and fails as told.
struct ScriptedHandshake final : RdmaHandshakePort {
  // Answers for one name only, so the test can tell a client with stored metadata from one
  // without.
  std::optional<std::vector<std::uint8_t>> local_meta_for(const std::string& client) override {
    if (client == "known") return std::vector<std::uint8_t>{1, 2, 3};
    return std::nullopt;
  }
  std::expected<std::vector<std::uint8_t>, RdmaHandshakeFailure> accept(
      const std::string&, std::span<const std::uint8_t> meta) override {
    if (fail) return std::unexpected(*fail);
    // Returns the bytes reversed, which shows that the engine handed over the client's metadata
    // and passed back this reply: {4, 5} becomes {5, 4}.
    return std::vector<std::uint8_t>(meta.rbegin(), meta.rend());
  }
  // While set, each accept fails with this value; the test replaces it between calls.
  std::optional<RdmaHandshakeFailure> fail;
};

// Accepts memory registration without doing anything, so an engine with RDMA configured can be
// built without an RDMA device.
struct NoopRdma final : RdmaTransferEngine {
  std::uint64_t num_qps() const override { return 0; }
  common::TextStatus register_memory(std::span<const PinnedAllocator::MemoryRegion>) override { return {}; }
  common::TextStatus unregister_memory(std::span<const std::uint64_t>) override { return {}; }
};

TEST(EngineSetupTest, PeerOperationsWithAndWithoutRdma) {
  ASSERT_TRUE(emu::EmuControl::attach()) << "not running on the emulated platform";
  HostMemorySource memory;
  {
    // The inner scope destroys this engine before the one with RDMA is built; the memory source
    // outlives both.
    EngineHarness plain;
    NimboEngineSeams seams;
    seams.storage.memory_source = &memory;
    ASSERT_TRUE(plain.build(StorageConfig{}, std::move(seams), 4ull << 20));
    EXPECT_FALSE(plain.engine->rdma_configured());
    auto refused = plain.run(plain.engine->rdma_accept_handshake("peer", {1}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "RDMA transport not configured");
    // Transfer locks work without RDMA: nothing cached, an empty session.
    TransferLockGrant grant = plain.engine->query_blocks_for_transfer("ns", hashes_of({1, 2}), "peer");
    EXPECT_FALSE(grant.session_id.empty());
    EXPECT_TRUE(grant.blocks.empty());
    // Releasing a session that pins nothing and releasing an unknown session both count 0 blocks;
    // neither is an error.
    EXPECT_EQ(plain.engine->release_transfer_lock(grant.session_id), 0u);
    EXPECT_EQ(plain.engine->release_transfer_lock("no-such-session"), 0u);
    EXPECT_EQ(plain.engine->gc_expired_transfer_locks(), 0u);
    EXPECT_EQ(plain.engine->transfer_lock_timeout(), std::chrono::seconds(120));
    EXPECT_EQ(plain.run(plain.engine->gc_stale_inflight(std::chrono::seconds(300), std::chrono::seconds(300))),
              (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(plain.engine->cleanup_memory_cache(), MemoryCacheCleanupStats{});
  }

  auto port = std::make_shared<ScriptedHandshake>();
  EngineHarness h;
  NimboEngineSeams seams;
  seams.storage.memory_source = &memory;
  seams.storage.rdma.create_engine = [](std::span<const std::string>, std::uint64_t) {
    return common::TextResult<std::shared_ptr<RdmaTransferEngine>>(std::make_shared<NoopRdma>());
  };
  // Hands out the port the test itself holds, so setting port->fail later changes what the engine
  // meets.
  seams.rdma_handshake = [port](const std::shared_ptr<RdmaTransport>&) { return port; };
  StorageConfig config;
  // Naming a NIC is the difference in configuration from the engine above, which reported no RDMA.
  config.nics = std::vector<std::string>{"nic0"};
  ASSERT_TRUE(h.build(config, std::move(seams), 4ull << 20));
  EXPECT_TRUE(h.engine->rdma_configured());

  // Empty client metadata asks for what is already there: the stored bytes for a known client, and
  // an empty success, not an error, for a stranger. Non-empty metadata reaches accept.
  EXPECT_EQ(h.run(h.engine->rdma_accept_handshake("known", {})).value(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(h.run(h.engine->rdma_accept_handshake("stranger", {})).value().empty());
  EXPECT_EQ(h.run(h.engine->rdma_accept_handshake("peer", {4, 5})).value(), (std::vector<std::uint8_t>{5, 4}));
  using Step = RdmaHandshakeFailure::Step;
  // Each step has its own wording. The in-progress text names the client and leaves out the detail
  // "bad", which the other three carry.
  const std::pair<Step, std::string> failures[] = {
      {Step::kDecode, "invalid client handshake metadata: bad"},
      {Step::kPrepare, "get_or_prepare failed: bad"},
      {Step::kInProgress, "handshake to peer already in progress"},
      {Step::kComplete, "complete_handshake failed: bad"},
  };
  for (const auto& [step, expected] : failures) {
    SCOPED_TRACE(expected);
    port->fail = RdmaHandshakeFailure{step, "bad"};
    auto failed = h.run(h.engine->rdma_accept_handshake("peer", {4, 5}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), expected);
  }
}

}  // namespace
}  // namespace nimbra::core
