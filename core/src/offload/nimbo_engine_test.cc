// The engine end to end on the emulated platform, with both transfer
// backends: an instance of two layers (one contiguous, one with K and V
// apart) over two tensor-parallel ranks on two GPUs saves blocks written with
// known bytes; a second instance of the same namespace finds them by prefix
// query, takes a lease and loads them into fresh device memory, byte for
// byte. The same road with the blocks gone from memory runs through a
// prefetch task (a remote tier whose fetch waits for the test).
#include "core/src/offload/nimbo_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/lease/query_lease_manager.h"
#include "core/src/offload/engine_for_test.h"

namespace nimbra::core {
namespace {

using namespace testing_support;
using common::testing_support::eventually;
using ::testing::HasSubstr;

constexpr std::uint64_t kBlocks = 8;
constexpr std::uint64_t kContiguousBytes = 4096;  // layer "l0": one segment per block
constexpr std::uint64_t kSplitBytes = 2048;       // layer "l1": K region, then V region

// The two layers of one GPU of an instance.
struct GpuLayers {
  GpuLayers(const EmuGpus& gpus, int device)
      : l0(gpus, device, kBlocks * kContiguousBytes), l1(gpus, device, 2 * kBlocks * kSplitBytes) {}
  DeviceMemory l0;
  DeviceMemory l1;

  // Offsets of block b's bytes: l0 one run, l1 K and V apart.
  std::vector<std::byte> block(std::uint64_t b) const {
    std::vector<std::byte> out = l0.read(b * kContiguousBytes, kContiguousBytes);
    const auto k = l1.read(b * kSplitBytes, kSplitBytes);
    const auto v = l1.read(kBlocks * kSplitBytes + b * kSplitBytes, kSplitBytes);
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
    return out;
  }
  void fill(unsigned seed) const {
    l0.write(0, pattern(l0.size(), seed));
    l1.write(0, pattern(l1.size(), seed + 1000));
  }
};

ContextLayerBatch batch_for(const std::string& instance, const std::string& ns, int device, const GpuLayers& layers) {
  ContextLayerBatch b;
  b.instance_id = instance;
  b.namespace_ = ns;
  b.device_id = device;
  b.tp_rank = static_cast<std::uint64_t>(device);
  b.pp_rank = 0;
  b.tp_size = 2;
  b.world_size = 2;
  b.num_layers = 2;
  b.layer_names = {"l0", "l1"};
  b.layer_ids = {0, 1};
  b.data_ptrs = {layers.l0.address(), layers.l1.address()};
  b.size_bytes = {layers.l0.size(), layers.l1.size()};
  b.num_blocks = {kBlocks, kBlocks};
  b.bytes_per_block = {kContiguousBytes, kSplitBytes};
  b.kv_stride_bytes = {0, kBlocks * kSplitBytes};
  b.segments = {1, 2};
  return b;
}

std::vector<LayerSave> saves(const std::vector<std::int32_t>& ids, const std::vector<BlockHash>& hashes) {
  return {LayerSave{"l0", ids, hashes}, LayerSave{"l1", ids, hashes}};
}

class EngineEndToEndTest : public ::testing::TestWithParam<TransferMode> {
 protected:
  void SetUp() override { ASSERT_TRUE(emu::EmuControl::attach()) << "not running on the emulated platform"; }

  StorageConfig config() const {
    StorageConfig c;
    c.hint_value_size = kContiguousBytes;
    c.transfer_backend = GetParam();
    return c;
  }

  void register_instance(const std::string& id, const std::string& ns, const GpuLayers& gpu0, const GpuLayers& gpu1) {
    auto r0 = h_.run(h_.engine->register_context_layer_batch(batch_for(id, ns, 0, gpu0)));
    ASSERT_TRUE(r0) << r0.error().display_text();
    auto r1 = h_.run(h_.engine->register_context_layer_batch(batch_for(id, ns, 1, gpu1)));
    ASSERT_TRUE(r1) << r1.error().display_text();
  }

  // Both ranks of `instance` save GPU blocks `ids` under `hashes`.
  void save_both(const std::string& instance, const std::vector<std::int32_t>& ids,
                 const std::vector<BlockHash>& hashes) {
    for (int rank = 0; rank < 2; ++rank) {
      auto saved = h_.run(h_.engine->batch_save_kv_blocks_from_ipc_with_numa_hint(
          instance, static_cast<std::uint64_t>(rank), 0, rank, saves(ids, hashes), std::nullopt));
      ASSERT_TRUE(saved) << saved.error().display_text();
    }
  }

  // Both ranks of `instance` load the lease's blocks into GPU blocks `ids`.
  void load_both(const std::string& instance, const QueryLeaseId& lease, const std::vector<std::int32_t>& ids) {
    for (int rank = 0; rank < 2; ++rank) {
      LoadStateRecord record;
      auto loaded = h_.engine->batch_load_kv_blocks_multi_layer(instance, static_cast<std::uint64_t>(rank), rank,
                                                                record.name(), {"l0", "l1"}, {LeaseLoad{lease, ids}});
      ASSERT_TRUE(loaded) << loaded.error().display_text();
      EXPECT_EQ(wait_for_record(record), 1) << "rank " << rank;
    }
  }

  EmuGpus gpus_;
  EngineHarness h_;
};

TEST_P(EngineEndToEndTest, SavedBlocksComeBackByteForByteThroughALease) {
  ASSERT_TRUE(h_.build(config()));
  GpuLayers src0(gpus_, 0), src1(gpus_, 1), dst0(gpus_, 0), dst1(gpus_, 1);
  src0.fill(1);
  src1.fill(2);
  register_instance("writer", "ns", src0, src1);
  register_instance("reader", "ns", dst0, dst1);

  // Out-of-range and negative ids are dropped; the others are saved.
  save_both("writer", {1, 3, 5, 8, -1}, hashes_of({10, 11, 12, 98, 99}));
  const std::vector<BlockHash> wanted = hashes_of({10, 11, 12, 13});
  PrefetchReady ready = h_.wait_for_prefix("ns", wanted, 3);
  ASSERT_EQ(ready.hit(), 3u);
  EXPECT_EQ(ready.missing, 1u);
  EXPECT_EQ(ready.blocks[0]->slots().size(), 4u);  // 2 layers x 2 ranks

  auto lease = h_.engine->create_query_lease("reader", ready.blocks);
  ASSERT_TRUE(lease);
  EXPECT_EQ(h_.engine->leases().remaining_uses(*lease), 2u);  // one use per rank
  load_both("reader", *lease, {0, 2, 7});

  EXPECT_EQ(dst0.block(0), src0.block(1));
  EXPECT_EQ(dst0.block(2), src0.block(3));
  EXPECT_EQ(dst0.block(7), src0.block(5));
  EXPECT_EQ(dst1.block(0), src1.block(1));
  EXPECT_EQ(dst1.block(2), src1.block(3));
  EXPECT_EQ(dst1.block(7), src1.block(5));
  EXPECT_NE(dst0.block(1), src0.block(1));  // untouched blocks keep their bytes

  // Both uses are spent.
  EXPECT_FALSE(h_.engine->leases().remaining_uses(*lease));
  EXPECT_FALSE(h_.engine->release_query_lease(*lease));

  // Saving what is cached again costs nothing and succeeds.
  save_both("writer", {1, 3, 5}, hashes_of({10, 11, 12}));

  EXPECT_TRUE(h_.run(h_.engine->unregister_instance("writer")));
  EXPECT_TRUE(h_.run(h_.engine->unregister_instance("reader")));
  EXPECT_TRUE(h_.engine->list_instance_ids().empty());
}

// The layout a peer's block is checked against is what a save of the
// instance keeps: per slot (layer x rank), one segment for the contiguous
// layer, K and V for the split one. It exists once every slot is registered.
TEST_P(EngineEndToEndTest, TheBlockLayoutIsWhatASaveKeeps) {
  ASSERT_TRUE(h_.build(config()));
  GpuLayers src0(gpus_, 0), src1(gpus_, 1);
  src0.fill(5);
  src1.fill(6);
  auto first = h_.run(h_.engine->register_context_layer_batch(batch_for("writer", "ns", 0, src0)));
  ASSERT_TRUE(first) << first.error().display_text();
  EXPECT_FALSE((*h_.engine->get_instance("writer"))->block_layout()) << "rank 1 is not registered yet";
  auto second = h_.run(h_.engine->register_context_layer_batch(batch_for("writer", "ns", 1, src1)));
  ASSERT_TRUE(second) << second.error().display_text();
  const BlockLayoutRef layout = (*h_.engine->get_instance("writer"))->block_layout();
  ASSERT_TRUE(layout);
  // Slot = layer id x tp_size + tp rank.
  EXPECT_EQ(layout->slots, (std::vector<SlotShape>{{kContiguousBytes, 0},
                                                   {kContiguousBytes, 0},
                                                   {kSplitBytes, kSplitBytes},
                                                   {kSplitBytes, kSplitBytes}}));

  save_both("writer", {2}, hashes_of({30}));
  const PrefetchReady ready = h_.wait_for_prefix("ns", hashes_of({30}), 1);
  ASSERT_EQ(ready.hit(), 1u);
  const std::vector<RawBlockRef>& slots = ready.blocks[0]->slots();
  ASSERT_EQ(slots.size(), layout->slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(i);
    const LayerBlock view(slots[i]);
    EXPECT_EQ(view.k_size(), layout->slots[i].k_bytes);
    EXPECT_EQ(view.v_size().value_or(0), layout->slots[i].v_bytes);
  }
}

// A remote tier that holds `stash` and answers a fetch only once `gate` opens.
struct GatedRemote final : RemotePrefixSource {
  const std::string& node_name() const override { return name; }
  asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> query_prefix(
      std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes) override {
    std::vector<NodePrefix> nodes;
    if (namespace_ == served_namespace) nodes.push_back(NodePrefix{"peer", static_cast<std::uint32_t>(hashes.size())});
    co_return nodes;
  }
  asio::awaitable<RemoteFetch> fetch(std::string, std::string, std::string,
                                     std::vector<std::vector<std::uint8_t>> hashes, BlockLayoutRef) override {
    while (!gate.is_open()) co_await common::rt::sleep(std::chrono::milliseconds(1));
    co_return RemoteFetch{stash, hashes.size()};
  }
  std::string name = "self";
  std::string served_namespace = "ns";
  FetchedBlocks stash;
  Gate gate;
};

struct QuietMetaServer final : MetaServerClient {
  void try_register_namespace(std::string, std::vector<std::vector<std::uint8_t>>) override {}
  void try_unregister(std::span<const common::BlockKey>) override {}
  asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> query_prefix(
      std::string, std::vector<std::vector<std::uint8_t>>) override {
    co_return std::vector<NodePrefix>{};
  }
  void stop() override {}
};

struct NoRdma final : RdmaTransferEngine {
  std::uint64_t num_qps() const override { return 0; }
  common::TextStatus register_memory(std::span<const PinnedAllocator::MemoryRegion>) override { return {}; }
  common::TextStatus unregister_memory(std::span<const std::uint64_t>) override { return {}; }
};

TEST_P(EngineEndToEndTest, BlocksGoneFromMemoryArriveThroughAPrefetchTask) {
  auto remote = std::make_shared<GatedRemote>();
  StorageConfig c = config();
  c.metaserver_addr = "meta:1";
  c.nics = std::vector<std::string>{"nic0"};
  NimboEngineSeams seams;
  seams.storage.metaserver = [](const std::string&, const std::string&, std::uint64_t) {
    return common::TextResult<std::shared_ptr<MetaServerClient>>(std::make_shared<QuietMetaServer>());
  };
  seams.storage.rdma.create_engine = [](std::span<const std::string>, std::uint64_t) {
    return common::TextResult<std::shared_ptr<RdmaTransferEngine>>(std::make_shared<NoRdma>());
  };
  seams.storage.remote_fetch = [remote](RemoteFetchDeps) -> std::shared_ptr<RemotePrefixSource> {
    return remote;
  };
  ASSERT_TRUE(h_.build(c, std::move(seams)));
  GpuLayers src0(gpus_, 0), src1(gpus_, 1), dst0(gpus_, 0), dst1(gpus_, 1);
  src0.fill(3);
  src1.fill(4);
  register_instance("writer", "ns", src0, src1);
  register_instance("reader", "ns", dst0, dst1);
  save_both("writer", {0, 1}, hashes_of({20, 21}));
  const std::vector<BlockHash> wanted = hashes_of({20, 21});
  ASSERT_EQ(h_.wait_for_prefix("ns", wanted, 2).hit(), 2u);

  // The peer holds the blocks; this server forgets them.
  TransferLockGrant held = h_.engine->query_blocks_for_transfer("ns", wanted, "test");
  ASSERT_EQ(held.blocks.size(), 2u);
  EXPECT_EQ(h_.engine->release_transfer_lock(held.session_id), 2u);
  remote->stash = std::move(held.blocks);
  EXPECT_EQ(h_.engine->cleanup_memory_cache().evicted_blocks, 2u);

  const BlockLayoutRef layout = (*h_.engine->get_instance("reader"))->block_layout();
  ASSERT_TRUE(layout);
  auto query = [&](const std::string& ns, const std::string& req) {
    auto status = h_.run(h_.engine->count_prefix_hit_blocks_with_prefetch(ns, wanted, req, layout));
    EXPECT_TRUE(status);
    return status ? *status : PrefetchStatus{};
  };
  EXPECT_TRUE(std::holds_alternative<PrefetchLoading>(query("ns", "req-1")));
  EXPECT_TRUE(std::holds_alternative<PrefetchLoading>(query("ns", "req-1")));

  // The same request id in another namespace never reaches the task above:
  // it gets a task (and an answer) of its own.
  PrefetchStatus other = PrefetchLoading{};
  eventually([&] {
    other = query("other", "req-1");
    return !std::holds_alternative<PrefetchLoading>(other);
  });
  ASSERT_TRUE(std::holds_alternative<PrefetchReady>(other));
  EXPECT_EQ(std::get<PrefetchReady>(other).hit(), 0u);
  EXPECT_TRUE(std::holds_alternative<PrefetchLoading>(query("ns", "req-1")));

  remote->gate.open();
  PrefetchStatus done = PrefetchLoading{};
  eventually([&] {
    done = query("ns", "req-1");
    return !std::holds_alternative<PrefetchLoading>(done);
  });
  ASSERT_TRUE(std::holds_alternative<PrefetchReady>(done));
  const PrefetchReady& ready = std::get<PrefetchReady>(done);
  ASSERT_EQ(ready.hit(), 2u);
  EXPECT_EQ(ready.missing, 0u);
  // The fetched blocks are in the cache again.
  EXPECT_EQ(h_.engine->storage()->read_cache()->size(), 2u);

  auto lease = h_.engine->create_query_lease("reader", ready.blocks);
  ASSERT_TRUE(lease);
  load_both("reader", *lease, {6, 7});
  EXPECT_EQ(dst0.block(6), src0.block(0));
  EXPECT_EQ(dst0.block(7), src0.block(1));
  EXPECT_EQ(dst1.block(6), src1.block(0));
  EXPECT_EQ(dst1.block(7), src1.block(1));
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineEndToEndTest, ::testing::Values(TransferMode::kDirect, TransferMode::kKernel),
                         [](const auto& info) { return std::string(debug_text(info.param)); });

}  // namespace
}  // namespace nimbra::core
