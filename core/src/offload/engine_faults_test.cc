// The engine facade where input or timing is hostile: blocks that do not fit
// the caller's layout, layouts the copy path cannot serve, a save whose
// caller goes away, an instance unregistered while copies are queued, and
// one case of every error kind. GPU workers are stand-ins whose timing the
// test controls; host memory comes from the emulated driver.
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/src/logging/log_capture_for_test.h"
#include "core/src/lease/query_lease_manager.h"
#include "core/src/offload/engine_for_test.h"
#include "core/src/offload/nimbo_engine.h"

namespace nimbra::core {
namespace {

using namespace testing_support;
using common::testing_support::LogCapture;
using ::testing::HasSubstr;
using common::numa::NumaNode;

// One block of one layer. With kBlocks of them a layer of small_batch spans 4 * 1024 = 4096 bytes,
// the size the registration errors below quote.
constexpr std::uint64_t kBytes = 1024;
constexpr std::uint64_t kBlocks = 4;
constexpr std::uint64_t kFakeGpu = 0x7000'0000'0000ull;  // stand-in workers never touch it

// One GPU, tp 1, two contiguous layers.
ContextLayerBatch small_batch(const std::string& instance = "i") {
  ContextLayerBatch b;
  b.instance_id = instance;
  b.namespace_ = "ns";
  b.device_id = 0;
  b.tp_size = 1;
  b.world_size = 1;
  b.num_layers = 2;
  b.layer_names = {"l0", "l1"};
  b.layer_ids = {0, 1};
  b.data_ptrs = {kFakeGpu, kFakeGpu + kBlocks * kBytes};
  b.size_bytes = {kBlocks * kBytes, kBlocks * kBytes};
  b.num_blocks = {kBlocks, kBlocks};
  b.bytes_per_block = {kBytes, kBytes};
  // A stride of 0 goes with segments of 1: K and V lie in one run, so a block has no V part.
  b.kv_stride_bytes = {0, 0};
  b.segments = {1, 1};
  return b;
}

// Rank `rank` of a tp-2 instance of small batches, on the GPU of its number.
ContextLayerBatch rank_batch(const std::string& instance, std::uint64_t rank) {
  ContextLayerBatch b = small_batch(instance);
  // Each rank brings its own part of both layers, so a sealed block of the instance has 2 layers *
  // 2 ranks = 4 slots.
  b.tp_size = 2;
  b.world_size = 2;
  b.tp_rank = rank;
  b.device_id = static_cast<std::int32_t>(rank);
  return b;
}

// Puts success and failure into one string, so a single comparison checks the outcome and the
// exact wording, and a mismatch prints the error.
std::string text(const std::expected<void, EngineError>& r) { return r ? "ok" : r.error().display_text(); }

class EngineFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so the engine is neither built
    // nor used.
    ASSERT_TRUE(emu::EmuControl::attach()) << "not running on the emulated platform";
    NimboEngineSeams seams;
    seams.spawn_workers = workers_.factory();
    StorageConfig config;
    config.hint_value_size = kBytes;
    // 8 MiB holds the small blocks of these tests many times over, yet is less than the single 16
    // MiB block with which EveryErrorKind exhausts the pool. build() fills in the two-GPU
    // topology, whose one node is 0.
    ASSERT_TRUE(h_.build(std::move(config), std::move(seams), 8ull << 20));
  }

  std::expected<void, EngineError> reg(ContextLayerBatch b) {
    return h_.run(h_.engine->register_context_layer_batch(std::move(b)));
  }
  // Saves the same ids and hashes for both layers, as tp_rank 0, and blocks until the save has
  // ended. ids[i] is the GPU block that holds the content of hashes[i].
  std::expected<void, EngineError> save(const std::string& instance, std::vector<std::int32_t> ids,
                                        std::vector<BlockHash> hashes, std::int32_t device = 0,
                                        std::uint64_t pp_rank = 0, std::optional<NumaNode> hint = std::nullopt) {
    std::vector<LayerSave> layers{LayerSave{"l0", ids, hashes}, LayerSave{"l1", ids, hashes}};
    return h_.run(h_.engine->batch_save_kv_blocks_from_ipc_with_numa_hint(instance, 0, pp_rank, device,
                                                                          std::move(layers), hint));
  }
  // A sealed block whose slots have these byte lengths, in pinned memory.
  SealedBlockRef block_with_slots(const std::vector<std::uint64_t>& lens) {
    std::vector<std::vector<std::uint64_t>> parts;
    for (std::uint64_t len : lens) parts.push_back({len});
    return block_with_parts(parts);
  }
  // A sealed block whose slots have these segments (K, then V), each slot in
  // one pinned allocation.
  SealedBlockRef block_with_parts(const std::vector<std::vector<std::uint64_t>>& slot_parts) {
    std::vector<RawBlockRef> slots;
    for (const std::vector<std::uint64_t>& lens : slot_parts) {
      std::uint64_t total = 0;
      for (std::uint64_t len : lens) total += len;
      PinnedAllocationRef alloc = h_.engine->storage()->allocate(total, NumaNode(0));
      EXPECT_TRUE(alloc);
      std::vector<Segment> segments;
      // Each cut starts where the one before ended: lengths {1000, 500, 500} give segments at
      // offsets 0, 1000 and 1500 of a 2000-byte allocation. Each segment is given the allocation's
      // reference along with its address.
      std::byte* at = alloc->ptr();
      for (std::uint64_t len : lens) {
        segments.push_back(Segment::cut(alloc, at, len));
        at += len;
      }
      slots.push_back(std::make_shared<const RawBlock>(std::move(segments)));
    }
    return std::make_shared<const SealedBlock>(std::vector<std::int32_t>(slot_parts.size(), 0), std::move(slots));
  }

  StandInWorkers workers_;  // declared first: its threads end after the engine has gone
  EmuGpus gpus_;
  // Destroyed first. The worker threads leave their loops when the queues close, so the engine
  // that holds the sending ends must be gone before workers_ joins them.
  EngineHarness h_;
};

// Two instances of one namespace, one with contiguous layers of 1024 bytes a
// block and one with K and V apart of 1000 bytes each (1024 as a server with
// an SSD tier pads them). A leased block is loaded only when every slot is
// what a save of the loader keeps; any other block fails the whole load with
// nothing queued and -1 in the record.
TEST_F(EngineFaultsTest, LoadsOfBlocksOfAnotherLayoutFailAndCopyNothing) {
  ASSERT_EQ(text(reg(small_batch())), "ok");
  ContextLayerBatch split = small_batch("s");
  // K of block n lies at n * 1000 and its V 4 * 1000 bytes later, so the four V parts follow the
  // four K parts; a layer takes 8000 bytes and l1 starts 8000 bytes after l0.
  split.bytes_per_block = {1000, 1000};
  split.kv_stride_bytes = {kBlocks * 1000, kBlocks * 1000};
  split.segments = {2, 2};
  split.size_bytes = {2 * kBlocks * 1000, 2 * kBlocks * 1000};
  split.data_ptrs = {kFakeGpu, kFakeGpu + 2 * kBlocks * 1000};
  ASSERT_EQ(text(reg(split)), "ok");
  // tp 2 on two GPUs: each device holds its own rank's part of a block.
  for (std::uint64_t rank : {0, 1}) ASSERT_EQ(text(reg(rank_batch("pair", rank))), "ok");
  // Raised by the load thread and read by the test thread, hence atomic. It counts over all cases,
  // so each case compares it with its value before the load.
  std::atomic<int> queued{0};
  workers_.on_load([&](LoadTask& task) {
    // Counted before the signal: once the record shows 1, the count is already up.
    ++queued;
    std::move(task.completion).signal(GpuTaskResult{});
  });
  const std::string wrong = "invalid argument: layer ";
  const std::string saved_elsewhere = "; it was saved by another model or tensor-parallel layout under namespace ns";
  struct Case {
    const char* what;
    std::string instance;
    std::vector<std::vector<std::uint64_t>> slots;
    std::string error;  // empty: loads
    std::uint64_t tp_rank = 0;  // the load's rank, always into device 0
  };
  // Each block refused for its layout departs from it in one place, which the message must name.
  // For "s", a K of 1024 counts as the padded form of 1000 and then asks for a V of 1024, which is
  // why {1024, 1000} is refused over its V. The parts {1000, 500, 500} add up to a full slot but
  // are refused for being three.
  const Case cases[] = {
      {"fewer slots", "i", {{kBytes}},
       wrong + "l0: leased block 0 for GPU block 2 is not of this instance's layout: 1 slots where 2 are expected" +
           saved_elsewhere},
      {"more slots (another tensor-parallel layout)", "i", {{kBytes}, {kBytes}, {kBytes}, {kBytes}},
       wrong + "l0: leased block 0 for GPU block 2 is not of this instance's layout: 4 slots where 2 are expected" +
           saved_elsewhere},
      {"a smaller K", "i", {{kBytes}, {kBytes / 2}},
       wrong + "l1 (tp_rank 0): leased block 0 for GPU block 2 is not of this instance's layout: K of 512 bytes "
               "where 1024 are expected" + saved_elsewhere},
      {"one byte short", "i", {{kBytes - 1}, {kBytes}},
       wrong + "l0 (tp_rank 0): leased block 0 for GPU block 2 is not of this instance's layout: K of 1023 bytes "
               "where 1024 are expected" + saved_elsewhere},
      {"a V part where none belongs", "i", {{kBytes}, {kBytes, kBytes}},
       wrong + "l1 (tp_rank 0): leased block 0 for GPU block 2 is not of this instance's layout: a V part of 1024 "
               "bytes where none is expected" + saved_elsewhere},
      {"a larger K", "s", {{2000, 1000}, {1000, 1000}},
       wrong + "l0 (tp_rank 0): leased block 0 for GPU block 2 is not of this instance's layout: K of 2000 bytes "
               "where 1000 are expected" + saved_elsewhere},
      {"a smaller V", "s", {{1000, 1000}, {1000, 500}},
       wrong + "l1 (tp_rank 0): leased block 0 for GPU block 2 is not of this instance's layout: V of 500 bytes "
               "where 1000 are expected" + saved_elsewhere},
      {"no V", "s", {{1000}, {1000, 1000}},
       wrong + "l0 (tp_rank 0): leased block 0 for GPU block 2 is not of this instance's layout: no V part where "
               "1000 bytes are expected" + saved_elsewhere},
      {"K and V back to back in one part", "s", {{2000}, {1000, 1000}},
       wrong + "l0 (tp_rank 0): leased block 0 for GPU block 2 is not of this instance's layout: K of 2000 bytes "
               "where 1000 are expected" + saved_elsewhere},
      {"three parts", "s", {{1000, 1000}, {1000, 500, 500}},
       wrong + "l1 (tp_rank 0): leased block 0 for GPU block 2 is not of this instance's layout: 3 parts where at "
               "most 2 are expected" + saved_elsewhere},
      {"as this server keeps it", "s", {{1000, 1000}, {1000, 1000}}, ""},
      {"padded as a server with an SSD tier keeps it", "s", {{1024, 1024}, {1024, 1024}}, ""},
      {"padded K with unpadded V", "s", {{1024, 1000}, {1000, 1000}},
       wrong + "l0 (tp_rank 0): leased block 0 for GPU block 2 is not of this instance's layout: V of 1000 bytes "
               "where 1024 are expected" + saved_elsewhere},
      {"contiguous blocks as saved", "i", {{kBytes}, {kBytes}}, ""},
      {"tensor-parallel blocks into the device of their rank", "pair", {{kBytes}, {kBytes}, {kBytes}, {kBytes}}, ""},
      {"the other rank's part into this device", "pair", {{kBytes}, {kBytes}, {kBytes}, {kBytes}},
       "invalid argument: device_id 0 is registered for tp_rank 0, but load requested tp_rank 1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const int queued_before = queued.load();
    // The lease is granted whatever the block's layout; it is the load that compares the slots
    // with the instance.
    auto lease = h_.engine->create_query_lease(c.instance, {block_with_parts(c.slots)});
    ASSERT_TRUE(lease);
    LoadStateRecord record;
    auto loaded = h_.engine->batch_load_kv_blocks_multi_layer(c.instance, c.tp_rank, 0, record.name(), {"l0", "l1"},
                                                              {LeaseLoad{*lease, {2}}});
    if (c.error.empty()) {
      EXPECT_EQ(text(loaded), "ok");
      EXPECT_EQ(wait_for_record(record), 1);
      EXPECT_EQ(queued.load(), queued_before + 1);
      continue;
    }
    EXPECT_EQ(text(loaded), c.error);
    // Read without waiting: a refused load sets the record before the call returns, so whoever
    // polls it is not left waiting on 0.
    EXPECT_EQ(record.state(), -1);
    EXPECT_EQ(queued.load(), queued_before);
    EXPECT_THAT(log.text(), HasSubstr("batch_load_kv_blocks_multi_layer pre-submit error: InvalidArgument("));
  }
  // Blocks skipped by a negative destination are not looked at: nothing of
  // theirs is copied.
  auto lease = h_.engine->create_query_lease("i", {block_with_slots({kBytes}), block_with_slots({kBytes, kBytes})});
  // Leased block 0 has one slot where two are expected, so it would fail the load if it were
  // compared; its destination -1 skips it, and leased block 1 goes to GPU block 3.
  LoadStateRecord record;
  EXPECT_EQ(text(h_.engine->batch_load_kv_blocks_multi_layer("i", 0, 0, record.name(), {"l0", "l1"},
                                                             {LeaseLoad{*lease, {-1, 3}}})),
            "ok");
  EXPECT_EQ(wait_for_record(record), 1);
}

// A load refused for what it names (a rank out of range or not the
// device's, a layer unknown or not on the device, a device not registered,
// a destination past a layer's blocks, a lease it cannot use, a block count
// not the lease's) costs its leases nothing: the honest loads of every rank
// still find them.
TEST_F(EngineFaultsTest, LoadsRefusedForTheirRequestLeaveTheLeaseUntouched) {
  // tp 2 on two GPUs, and a two-stage pipeline (tp 1) with one layer a stage.
  for (std::uint64_t rank : {0, 1}) {
    ASSERT_EQ(text(reg(rank_batch("pair", rank))), "ok");
    // num_layers stays 2, the count of the whole instance, while each stage registers a single
    // layer: stage 0 has l0 on device 0, stage 1 has l1 on device 1.
    ContextLayerBatch stage = small_batch("pipe");
    stage.world_size = 2;
    stage.pp_rank = rank;
    stage.device_id = static_cast<std::int32_t>(rank);
    stage.layer_names = {stage.layer_names[rank]};
    stage.layer_ids = {rank};
    // The lists must keep the same length as layer_names, or registration refuses the batch, so
    // each is cut down to the entry of this stage's layer.
    for (auto* v : {&stage.data_ptrs, &stage.size_bytes, &stage.num_blocks, &stage.bytes_per_block,
                    &stage.kv_stride_bytes, &stage.segments}) {
      *v = {(*v)[rank]};
    }
    ASSERT_EQ(text(reg(std::move(stage))), "ok");
  }
  workers_.on_load([](LoadTask& task) { std::move(task.completion).signal(GpuTaskResult{}); });
  const std::vector<std::string> both{"l0", "l1"};
  struct Case {
    const char* what;
    std::string instance;
    std::uint64_t tp_rank;
    std::int32_t device;
    std::vector<std::string> layers;
    std::string error;
    std::vector<std::int32_t> ids = {1};  // the destinations of the lease's one block
    // A second LeaseLoad (into block 2), of a lease of this instance; "": of
    // a lease never given out.
    std::optional<std::string> second_of = std::nullopt;
  };
  // Valid ranks are 0 to tp_size - 1 and valid blocks 0 to 3, so rank 2 and block 4 sit just past
  // the end. The cases with no layers show that the rank is checked on its own, not while walking
  // the layers. In the last two the first lease is good and the second is not, and even then the
  // first must not lose a use.
  const Case cases[] = {
      {"rank at tp_size", "pair", 2, 0, both, "invalid argument: tp_rank 2 out of range (tp_size 2)"},
      {"the largest rank", "pair", UINT64_MAX, 1, both,
       "invalid argument: tp_rank 18446744073709551615 out of range (tp_size 2)"},
      {"rank out of range, no layers", "pair", 2, 0, {}, "invalid argument: tp_rank 2 out of range (tp_size 2)"},
      {"rank out of range of tp 1, no layers", "pipe", 1, 0, {},
       "invalid argument: tp_rank 1 out of range (tp_size 1)"},
      {"the other rank's device", "pair", 1, 0, both,
       "invalid argument: device_id 0 is registered for tp_rank 0, but load requested tp_rank 1"},
      {"an unknown layer", "pair", 0, 0, {"l0", "lx"}, "invalid argument: layer lx unknown for instance pair"},
      {"the other stage's layer", "pipe", 0, 1, {"l0"}, "invalid argument: layer l0 not registered on device 1"},
      {"a device not registered", "pair", 0, 7, both, "device 7 not found in instance pair"},
      {"a block past the layer", "pair", 0, 0, both, "invalid argument: layer l0: block 4 out of range (num_blocks 4)",
       {4}},
      {"more destinations than leased blocks", "pair", 0, 0, both,
       "invalid argument: query lease block count 1 does not match destination block count 2", {1, 2}},
      {"a second lease unknown", "pair", 0, 0, both, "storage error: query lease is unknown or expired", {1}, ""},
      {"a second lease of another instance", "pair", 0, 0, both,
       "storage error: query lease belongs to instance pipe, got pair", {1}, "pipe"},
  };
  for (const char* instance : {"pair", "pipe"}) {
    // A "pair" block needs 2 layers * 2 ranks = 4 slots, a "pipe" block 2 layers * 1 rank = 2.
    const bool tp = std::string(instance) == "pair";
    // A block of the instance's layout: a slot per layer and rank.
    auto lease = h_.engine->create_query_lease(
        instance, {block_with_slots(std::vector<std::uint64_t>(tp ? 4 : 2, kBytes))});
    ASSERT_TRUE(lease);
    for (const Case& c : cases) {
      if (c.instance != instance) continue;
      SCOPED_TRACE(c.what);
      std::vector<LeaseLoad> loads{LeaseLoad{*lease, c.ids}};
      if (c.second_of) {
        // An empty name stands for a random id the engine never gave out. Otherwise the lease is
        // real but of another instance, and its one-slot block does not matter, since the load is
        // refused over the owner.
        auto second = c.second_of->empty() ? std::expected<QueryLeaseId, EngineError>(QueryLeaseId::new_random())
                                           : h_.engine->create_query_lease(*c.second_of, {block_with_slots({kBytes})});
        ASSERT_TRUE(second);
        loads.push_back(LeaseLoad{*second, {2}});
      }
      LoadStateRecord record;
      EXPECT_EQ(text(h_.engine->batch_load_kv_blocks_multi_layer(instance, c.tp_rank, c.device, record.name(),
                                                                 c.layers, std::move(loads))),
                c.error);
      EXPECT_EQ(record.state(), -1);
      // Both instances have two workers, and the lease starts with two uses. The same lease goes
      // through all cases of its instance, so a refused load that took a use would show here and
      // starve the loads below.
      EXPECT_EQ(h_.engine->leases().remaining_uses(*lease), 2u);
    }
    // The honest loads: rank r on device r for tp, stage s's layer on device s.
    for (std::uint64_t r : {0, 1}) {
      SCOPED_TRACE(instance);
      LoadStateRecord record;
      // For "pair" the rank changes with the device; for "pipe" the rank stays 0 and the layer
      // changes instead. Two loads take the two uses.
      EXPECT_EQ(text(h_.engine->batch_load_kv_blocks_multi_layer(
                    instance, tp ? r : 0, static_cast<std::int32_t>(r), record.name(),
                    tp ? both : std::vector<std::string>{both[r]}, {LeaseLoad{*lease, {1}}})),
                "ok");
      EXPECT_EQ(wait_for_record(record), 1);
    }
    EXPECT_FALSE(h_.engine->leases().remaining_uses(*lease)) << "the last use ends the lease";
  }
}

TEST_F(EngineFaultsTest, RegistrationRefusesLayoutsTheCopyPathCannotServe) {
  struct Case {
    const char* what;
    std::function<void(ContextLayerBatch&)> change;
    std::optional<std::vector<std::uint64_t>> strides;
    std::string error;  // "ok" when accepted
  };
  const std::uint64_t end = kBlocks * kBytes;
  // The memory a layer needs runs to the end of its last block: 3 * stride + 1024, plus the K-to-V
  // stride when there are two segments. Packed blocks need 3 * 1024 + 1024 = 4096, so 4095 is
  // refused; a stride of 2048 needs 3 * 2048 + 1024 = 7168; K and V adjacent need 3 * 1024 + 1024
  // + 1024 = 5120, exactly the 5 * 1024 given. With a V stride of 1023, V would start inside K.
  const Case cases[] = {
      {"three segments", [](auto& b) { b.segments[1] = 3; b.kv_stride_bytes[1] = kBytes; b.size_bytes[1] = 8 * kBytes; },
       std::nullopt, "invalid argument: layer l1: segments 3 not supported (at most 2: K and V)"},
      {"K and V overlapping", [](auto& b) { b.segments[1] = 2; b.kv_stride_bytes[1] = kBytes - 1; b.size_bytes[1] = 8 * kBytes; },
       std::nullopt,
       "invalid argument: layer l1: kv_stride_bytes 1023 must be >= bytes_per_block 1024 when segments is 2"},
      {"K and V adjacent", [](auto& b) { b.segments[1] = 2; b.kv_stride_bytes[1] = kBytes; b.size_bytes[1] = 5 * kBytes; },
       std::nullopt, "ok"},
      {"usable size one byte short", [end](auto& b) { b.size_bytes[0] = end - 1; }, std::nullopt,
       "invalid argument: layer l0: registered memory too small: need 4096 bytes, got 4095"},
      {"usable size exact", [](auto&) {}, std::nullopt, "ok"},
      {"stride below a block", [](auto&) {}, std::vector<std::uint64_t>{kBytes - 1, kBytes},
       "invalid argument: layer l0: block_stride 1023 must be >= bytes_per_block 1024"},
      {"stride past the memory", [](auto&) {}, std::vector<std::uint64_t>{kBytes, 2 * kBytes},
       "invalid argument: layer l1: registered memory too small: need 7168 bytes, got 4096"},
      {"one stride list entry", [](auto&) {}, std::vector<std::uint64_t>{kBytes},
       "invalid argument: registration metadata length mismatch: layer_names=2, block_stride_bytes=1"},
  };
  // A new instance name for each case, so that one case's batch cannot collide with the instance
  // or device of an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContextLayerBatch b = small_batch("layout-" + std::to_string(n++));
    c.change(b);
    auto r = h_.run(h_.engine->register_context_layer_batch_strided(std::move(b), c.strides));
    EXPECT_EQ(text(r), c.error) << c.what;
  }
}

TEST_F(EngineFaultsTest, ASaveKeepsItsBuffersUntilTheWorkerRepliesEvenWhenItsCallerGoesAway) {
  ASSERT_EQ(text(reg(small_batch())), "ok");
  Gate entered, release;
  workers_.on_save([&](SaveTask& task) {
    entered.open();
    release.wait();
    // The worker writes the blocks only now, after the caller has gone.
    for (const SaveLayerData& layer : task.layers) {
      for (const SaveBlock& block : layer.blocks) {
        // With one block in the layer and GPU block 1 the seed is 1 + 7 * 1 = 8, the value the
        // check at the end builds again.
        const auto bytes = pattern(kBytes, static_cast<unsigned>(block.gpu_block_id + 7 * layer.blocks.size()));
        std::memcpy(reinterpret_cast<void*>(block.k_host_ptr), bytes.data(), bytes.size());
      }
    }
    return GpuTaskResult{};
  });
  const auto& allocator = *h_.engine->storage()->allocator();
  std::vector<LayerSave> layers{LayerSave{"l0", {1}, {hash_of(1)}}, LayerSave{"l1", {1}, {hash_of(1)}}};
  auto caller = h_.runtime().spawn(h_.engine->batch_save_kv_blocks_from_ipc_with_numa_hint(
      "i", 0, 0, 0, std::move(layers), std::nullopt));
  // Aborting before the task is with the worker could end the save with no buffers to keep, and
  // the test would prove nothing.
  entered.wait();
  caller.abort();
  auto ended = caller.join_blocking();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_cancelled());
  EXPECT_GE(allocator.usage().used, 2 * kBytes);  // both layers' buffers still reserved

  release.open();
  // The save completes as if its caller had waited: the block is sealed.
  PrefetchReady ready = h_.wait_for_prefix("ns", {hash_of(1)}, 1);
  ASSERT_EQ(ready.hit(), 1u);
  const RawBlock& slot0 = *ready.blocks[0]->slots()[0];
  const auto expected = pattern(kBytes, 1 + 7);
  EXPECT_EQ(std::memcmp(slot0.segments()[0].ptr, expected.data(), kBytes), 0);
}

// Blocks already cached are left out of each layer's copies, whether the
// layers carry the same hash list or not.
TEST_F(EngineFaultsTest, SavesCopyOnlyTheBlocksNotCachedOfEachLayer) {
  ASSERT_EQ(text(reg(small_batch())), "ok");
  std::mutex mu;
  std::map<std::string, std::vector<std::uint64_t>> copied;  // layer -> GPU block ids
  workers_.on_save([&](SaveTask& task) {
    std::lock_guard lock(mu);
    // Each save replaces the record of the one before, so the save that fills the cache leaves
    // nothing behind in the case's result.
    copied.clear();
    for (const SaveLayerData& layer : task.layers) {
      // A layer enters the map only through a block of its own to copy, so one with none is absent
      // from want, as l1 is in the last case.
      for (const SaveBlock& block : layer.blocks) copied[layer.layer_name].push_back(block.gpu_block_id);
    }
    return GpuTaskResult{};
  });
  // Ids and hashes pair up by position. In "different lists" l1 carries GPU blocks {3, 0} with
  // hashes {4, 1}; hash 1 is cached, so block 0 drops out and {3} is left. Id 9 in the
  // out-of-range case is past the 4 blocks, so it is left out of l1 alone.
  struct Case {
    const char* name;
    std::vector<std::int32_t> ids0;
    std::vector<std::uint32_t> hashes0;
    std::vector<std::int32_t> ids1;
    std::vector<std::uint32_t> hashes1;
    std::map<std::string, std::vector<std::uint64_t>> want;
  };
  // In every case hash 1 (offset by the case) is cached before the save.
  const std::vector<Case> cases = {
      {"same lists", {0, 1, 2}, {1, 2, 3}, {0, 1, 2}, {1, 2, 3}, {{"l0", {1, 2}}, {"l1", {1, 2}}}},
      {"different lists", {0, 1, 2}, {1, 2, 3}, {3, 0}, {4, 1}, {{"l0", {1, 2}}, {"l1", {3}}}},
      {"same hashes in another order", {0, 1}, {1, 2}, {0, 1}, {2, 1}, {{"l0", {1}}, {"l1", {0}}}},
      {"same hashes, one id out of range", {0, 1, 2}, {1, 2, 3}, {0, 9, 2}, {1, 2, 3}, {{"l0", {1, 2}}, {"l1", {2}}}},
      {"a layer with only cached blocks", {0, 1}, {1, 2}, {0}, {1}, {{"l0", {1}}}},
  };
  std::uint32_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shifts the hashes to 101, 102 and so on for the first case and 201, 202 for the next, so
    // that in the shared namespace no case finds blocks cached by another.
    base += 100;
    ASSERT_EQ(text(save("i", {3}, {hash_of(base + 1)})), "ok");
    // Sealing happens asynchronously; without this wait the next save might not find the hash
    // cached and would copy its block too.
    ASSERT_EQ(h_.wait_for_prefix("ns", {hash_of(base + 1)}, 1).hit(), 1u);
    const auto offset = [&](const std::vector<std::uint32_t>& ns) {
      std::vector<BlockHash> out;
      for (std::uint32_t n : ns) out.push_back(hash_of(base + n));
      return out;
    };
    std::vector<LayerSave> layers{LayerSave{"l0", c.ids0, offset(c.hashes0)}, LayerSave{"l1", c.ids1, offset(c.hashes1)}};
    ASSERT_TRUE(h_.run(h_.engine->batch_save_kv_blocks_from_ipc_with_numa_hint("i", 0, 0, 0, std::move(layers),
                                                                               std::nullopt)));
    std::lock_guard lock(mu);
    EXPECT_EQ(copied, c.want);
  }
}

TEST_F(EngineFaultsTest, UnregisteringWaitsUntilQueuedCopiesHaveFinished) {
  ASSERT_EQ(text(reg(small_batch())), "ok");
  ASSERT_EQ(text(save("i", {0}, {hash_of(5)})), "ok");
  PrefetchReady ready = h_.wait_for_prefix("ns", {hash_of(5)}, 1);
  auto lease = h_.engine->create_query_lease("i", ready.blocks);
  ASSERT_TRUE(lease);

  Gate copying, finish;
  std::atomic<bool> copied{false};
  workers_.on_load([&](LoadTask& task) {
    copying.open();
    finish.wait();
    copied = true;
    std::move(task.completion).signal(GpuTaskResult{});
  });
  LoadStateRecord record;
  // This returns although the copy is held up: the call queues the task and does not wait for the
  // worker.
  ASSERT_EQ(text(h_.engine->batch_load_kv_blocks_multi_layer("i", 0, 0, record.name(), {"l0"},
                                                             {LeaseLoad{*lease, {3}}})),
            "ok");
  copying.wait();

  // Spawned, because it cannot end until the finish gate opens below; run() would block this
  // thread and never get there.
  auto unregister = h_.runtime().spawn(h_.engine->unregister_instance("i"));
  while (!h_.engine->list_instance_ids().empty()) std::this_thread::yield();
  // The instance is gone from the map, but its load thread is still copying.
  EXPECT_FALSE(unregister.is_finished());
  EXPECT_FALSE(copied.load());

  finish.open();
  auto done = unregister.join_blocking();
  ASSERT_TRUE(done);
  EXPECT_EQ(text(*done), "ok");
  EXPECT_TRUE(copied.load());
  // Read without waiting: the handler signals before its thread can end, and the unregister has
  // waited for that thread.
  EXPECT_EQ(record.state(), 1);
}

TEST_F(EngineFaultsTest, EveryErrorKind) {
  ASSERT_EQ(text(reg(small_batch())), "ok");
  LoadStateRecord record;

  // InstanceMissing.
  EXPECT_EQ(text(save("nope", {0}, {hash_of(1)})), "instance nope not found");
  EXPECT_EQ(text(h_.run(h_.engine->unregister_instance("nope"))), "instance nope not found");
  // The block list is empty as well, but the missing instance is what gets reported; the same
  // empty list on "i" below is an invalid argument.
  EXPECT_EQ(h_.engine->create_query_lease("nope", {}).error().display_text(), "instance nope not found");
  EXPECT_EQ(text(h_.engine->batch_load_kv_blocks_multi_layer("nope", 0, 0, record.name(), {}, {})),
            "instance nope not found");
  EXPECT_EQ(record.state(), -1);
  EXPECT_EQ(h_.engine->instance_tp_size("nope").error().kind(), EngineError::Kind::kInstanceMissing);

  // WorkerMissing.
  EXPECT_EQ(text(save("i", {0}, {hash_of(1)}, 1)), "device 1 not found in instance i");
  EXPECT_EQ(text(h_.engine->batch_load_kv_blocks_multi_layer("i", 0, 1, record.name(), {}, {})),
            "device 1 not found in instance i");

  // InvalidArgument.
  EXPECT_EQ(text(save("i", {0}, {hash_of(1)}, 0, 2)),
            "invalid argument: device_id 0 is registered for tp_rank 0, pp_rank 0, but save requested tp_rank 0, "
            "pp_rank 2");
  // The topology puts both GPUs on node 0, so node 0 is the one candidate for this rank and a hint
  // of 4 is refused.
  EXPECT_EQ(text(save("i", {0}, {hash_of(1)}, 0, 0, NumaNode(4))),
            "invalid argument: save NUMA hint NUMA4 is not registered for tp_rank 0, pp_rank 0; "
            "candidates=[NumaNode(0)]");
  EXPECT_EQ(text(save("i", {0, 1}, {hash_of(1)})), "invalid argument: block_ids length 2 does not match block_hashes 1 for layer l0");
  EXPECT_EQ(h_.engine->create_query_lease("i", {}).error().display_text(),
            "invalid argument: query lease requires at least one block");
  EXPECT_EQ(text(h_.engine->batch_load_kv_blocks_multi_layer("i", 0, 0, record.name(), {"lx"}, {})),
            "invalid argument: layer lx unknown for instance i");
  EXPECT_EQ(text(h_.engine->batch_load_kv_blocks_multi_layer("i", 1, 0, record.name(), {"l0"}, {})),
            "invalid argument: tp_rank 1 out of range (tp_size 1)");
  {
    ContextLayerBatch b = small_batch("other");
    b.segments.pop_back();
    EXPECT_EQ(text(reg(std::move(b))),
              "invalid argument: registration metadata length mismatch: layer_names=2, layer_ids=2, data_ptrs=2, "
              "size_bytes=2, num_blocks=2, bytes_per_block=2, kv_stride_bytes=2, segments=1");
  }

  // CudaInit: the emulated host has two GPUs. The instance made by the batch
  // stays registered.
  {
    ContextLayerBatch b = small_batch("far");
    b.device_id = 7;
    EXPECT_THAT(text(reg(std::move(b))), HasSubstr("failed to initialize CUDA: DriverError(CUDA_ERROR_INVALID_DEVICE"));
    EXPECT_TRUE(h_.engine->get_instance("far"));
  }

  // Storage.
  EXPECT_EQ(text(h_.engine->batch_load_kv_blocks_multi_layer("i", 0, 0, record.name(), {"l0"},
                                                             {LeaseLoad{QueryLeaseId::new_random(), {0}}})),
            "storage error: query lease is unknown or expired");
  // The name cannot be opened as a record, so there is nowhere to write -1 and the returned error
  // alone reports the failure. The text after the prefix is left unchecked.
  EXPECT_THAT(text(h_.engine->batch_load_kv_blocks_multi_layer("i", 0, 0, "/nimbra-no-such-record", {}, {})),
              HasSubstr("storage error: LoadState: "));
  {
    ContextLayerBatch b = small_batch("big");
    const std::uint64_t huge = 16ull << 20;  // one block larger than the whole pool
    b.bytes_per_block = {huge, huge};
    b.size_bytes = {kBlocks * huge, kBlocks * huge};
    // Registration succeeds because it reserves no pool memory for the blocks; the save is the
    // first to ask the pool, for 16 MiB where it has 8.
    ASSERT_EQ(text(reg(std::move(b))), "ok");
    EXPECT_EQ(text(save("big", {0}, {hash_of(1)})),
              "storage error: pinned pool exhausted while allocating contiguous block buffer");
  }

  // TopologyMismatch.
  {
    ContextLayerBatch b = small_batch();
    // The first batch fixed the instance's layers, tp and world sizes, and a later one must repeat
    // them. Device 0 is taken too, but the topology is what gets reported, so it is checked first.
    b.tp_size = 2;
    EXPECT_EQ(text(reg(std::move(b))),
              "topology mismatch: instance i exists with layers=2, tp=1, world=1; requested layers=2, tp=2, world=1");
  }
}

TEST_F(EngineFaultsTest, SaveEdgeCases) {
  // Slots run by layer, then by rank: slot = layer * tp_size + rank. Rank 0 fills slots 0 and 2 of
  // the four, so slot 1, rank 1's part of l0, is the first one missing.
  ASSERT_EQ(text(reg(rank_batch("pair", 0))), "ok");
  // Only rank 0 is registered: saves are refused until every slot is.
  EXPECT_EQ(text(save("pair", {0}, {hash_of(1)})),
            "invalid argument: instance pair has incomplete KV registration: registered_slots=2 expected_slots=4 "
            "first_missing_slot=1");

  ASSERT_EQ(text(reg(small_batch())), "ok");
  // Valid ids are 0 to 3, so -1 and 4 both drop out and the save ends well with nothing to copy;
  // an unchanged pool figure shows that no buffer stays reserved for it.
  const auto used_before = h_.engine->storage()->allocator()->usage().used;
  EXPECT_EQ(text(save("i", {-1, 4}, {hash_of(1), hash_of(2)})), "ok");  // nothing in range
  EXPECT_EQ(text(save("i", {}, {})), "ok");
  EXPECT_EQ(h_.engine->storage()->allocator()->usage().used, used_before);

  ASSERT_EQ(text(save("i", {2}, {hash_of(3)}, 0, 0, NumaNode(0))), "ok");  // a valid hint
  // The save below must find hash 3 cached, otherwise it would get as far as the hint and refuse
  // node 9.
  ASSERT_EQ(h_.wait_for_prefix("ns", {hash_of(3)}, 1).hit(), 1u);
  // Everything cached: even a bad hint is not looked at.
  EXPECT_EQ(text(save("i", {2}, {hash_of(3)}, 0, 0, NumaNode(9))), "ok");
}

}  // namespace
}  // namespace nimbra::core

namespace nimbra::core {
namespace {

TEST_F(EngineFaultsTest, ConcurrentBatchesForOneDeviceRegisterItOnce) {
  auto first = h_.runtime().spawn(h_.engine->register_context_layer_batch(small_batch("twin")));
  auto second = h_.runtime().spawn(h_.engine->register_context_layer_batch(small_batch("twin")));
  std::vector<std::string> outcomes{text(first.join_blocking().value()), text(second.join_blocking().value())};
  // Either batch may win; sorting puts the error first ("i" before "o"), so one expected list fits
  // both outcomes.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"invalid argument: GPU context for device 0 already exists", "ok"}));
  // A later batch with another namespace is accepted for another device; the
  // instance keeps its first namespace.
  ContextLayerBatch other = small_batch("twin");
  other.namespace_ = "elsewhere";
  // The topology is the same as before, 2 layers, tp 1 and world 1, as an existing instance
  // requires; the device and the namespace alone differ.
  other.device_id = 1;
  other.tp_size = 1;
  EXPECT_EQ(text(reg(std::move(other))), "ok");
  EXPECT_EQ((*h_.engine->get_instance("twin"))->namespace_(), "ns");
  // Devices 0 and 1 are both registered for tp_rank 0, pp_rank 0 and both sit on node 0, and the
  // node is listed once.
  EXPECT_EQ(h_.engine->registered_numa_nodes_for_save_group("twin", 0, 0).value(),
            std::vector<NumaNode>{NumaNode(0)});
  EXPECT_EQ(h_.engine->instance_tp_size("twin").value(), 1u);
  const std::vector<std::string> removed = h_.run(h_.engine->unregister_all_instances());
  EXPECT_EQ(removed, std::vector<std::string>{"twin"});
  EXPECT_TRUE(h_.run(h_.engine->unregister_all_instances()).empty());
}

}  // namespace
}  // namespace nimbra::core
