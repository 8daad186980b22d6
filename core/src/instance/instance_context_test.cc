// InstanceContext: slot bookkeeping, save-group lookups and hints, and the
// checks of adding a GPU. GPUs are added with stand-in workers (the primary
// context is still retained through the emulated driver).
#include "core/src/instance/instance_context.h"

#include <gtest/gtest.h>

#include "core/src/offload/engine_for_test.h"

namespace nimbra::core {
namespace {

using common::numa::NumaNode;
using testing_support::StandInWorkers;

// The layout test counts on this shape: it comes out as the host slot {1024, 0}, one part and no
// second one. Changing the numbers here changes the expected layouts there.
KVCacheRegistration reg() { return *KVCacheRegistration::create(0x1000, 4096, 4, 1024, 0, 1); }

// Fills both maps under the same layer names, so an unmodified batch always agrees on names and
// counts. Tests that need a mismatched batch alter one of the maps afterwards. The transfer mode
// keeps its default.
InstanceContext::NewGpu gpu(std::int32_t device, std::uint64_t tp, std::uint64_t pp,
                            std::vector<std::pair<std::string, std::uint64_t>> layers,
                            NumaNode numa = NumaNode(0)) {
  InstanceContext::NewGpu g;
  for (auto& [name, id] : layers) {
    g.registrations.emplace(name, reg());
    g.layer_ids.emplace(name, id);
  }
  g.tp_rank = tp;
  g.pp_rank = pp;
  g.device_id = device;
  g.numa_node = numa;
  return g;
}

class InstanceContextTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test goes on to retain a CUDA
  // context without the emulated driver.
  void SetUp() override { ASSERT_TRUE(emu::EmuControl::attach()) << "not running on the emulated platform"; }

  // Passes tp as the world size too. Registration does not hold the pipeline rank against it: the
  // staged instances below have world size 1 and still accept pp_rank 1. Call it only with shapes
  // that create accepts, because the result is dereferenced right after.
  std::shared_ptr<InstanceContext> make(std::uint64_t layers, std::uint64_t tp) {
    auto created = InstanceContext::create("inst", "ns", layers, tp, tp);
    EXPECT_TRUE(created) << created.error();
    return *created;
  }
  InstanceContext::Status add(InstanceContext& instance, InstanceContext::NewGpu g) {
    return instance.register_new_gpu(std::move(g), workers_.factory(), cuda::DriverApi::process());
  }
  // Success becomes "ok", so a comparison with an expected message fails readably when the call
  // unexpectedly succeeds.
  std::string error_of(InstanceContext::Status s) { return s ? std::string("ok") : s.error().display_text(); }

  StandInWorkers workers_;  // outlives every instance of the test
};

TEST_F(InstanceContextTest, CreateRefusesZeroAndOversizedShapes) {
  EXPECT_EQ(InstanceContext::create("i", "n", 0, 1, 1).error(), "num_layers, tp_size, and world_size must be > 0");
  EXPECT_EQ(InstanceContext::create("i", "n", 1, 1, 0).error(), "num_layers, tp_size, and world_size must be > 0");
  // The true product does not fit in 64 bits. The message therefore names the two factors, not
  // their product.
  EXPECT_EQ(InstanceContext::create("i", "n", UINT64_MAX, 2, 1).error(),
            "num_layers 18446744073709551615 x tp_size 2 exceeds the supported 1048576 slots");
  // 1024 x 1024 is exactly 1048576, so the limit itself is still allowed.
  EXPECT_TRUE(InstanceContext::create("i", "n", 1024, 1024, 1));
}

TEST_F(InstanceContextTest, SlotsMustAllBeRegisteredByOneStageEach) {
  auto instance = make(2, 2);
  // Rank 0 of 2 fills slots 0 x 2 + 0 = 0 and 1 x 2 + 0 = 2. That leaves 1 and 3 open, hence two
  // of four registered and slot 1 as the first gap.
  ASSERT_TRUE(add(*instance, gpu(0, 0, 0, {{"a", 0}, {"b", 1}})));
  EXPECT_EQ(error_of(instance->ensure_all_slots_registered()),
            "invalid argument: instance inst has incomplete KV registration: registered_slots=2 expected_slots=4 "
            "first_missing_slot=1");
  ASSERT_TRUE(add(*instance, gpu(1, 1, 0, {{"a", 0}, {"b", 1}})));
  EXPECT_TRUE(instance->ensure_all_slots_registered());
  // Layer 1, rank 1 gives 1 x 2 + 1 = 3, the last of the four slots.
  EXPECT_EQ(instance->get_slot_index(1, 1).value(), 3u);
  // Both bounds are exclusive: 2 is the first refused value for the layer as well as for the rank.
  EXPECT_EQ(instance->get_slot_index(2, 0).error().display_text(), "invalid argument: layer_id 2 out of range (2 layers)");
  EXPECT_EQ(instance->get_slot_index(0, 2).error().display_text(), "invalid argument: tp_rank 2 out of range (tp_size 2)");

  // Another pipeline stage claiming a slot that is taken.
  auto staged = make(1, 1);
  ASSERT_TRUE(add(*staged, gpu(0, 0, 0, {{"a", 0}})));
  // The registration itself succeeds. The conflict between stages 0 and 1 over slot 0 shows up
  // only when the slots are checked as a whole.
  ASSERT_TRUE(add(*staged, gpu(1, 0, 1, {{"a", 0}})));
  EXPECT_NE(error_of(staged->ensure_all_slots_registered()).find("claimed by different pipeline stages"),
            std::string::npos);
  // The same stage twice keeps the first owner.
  auto same = make(1, 1);
  ASSERT_TRUE(add(*same, gpu(0, 0, 0, {{"a", 0}})));
  ASSERT_TRUE(add(*same, gpu(1, 0, 0, {{"a", 0}})));
  EXPECT_TRUE(same->ensure_all_slots_registered());
}

// The block layout: absent while the instance cannot load (slots missing,
// stages in conflict) or when one slot has two host layouts; otherwise what
// a save keeps per slot, in slot order.
TEST_F(InstanceContextTest, TheBlockLayoutExistsOnlyForAnInstanceThatCanLoad) {
  // reg(): 1024 bytes in one part.
  const KVCacheRegistration split = *KVCacheRegistration::create(0x1000, 8192, 4, 512, 2048, 2);  // K and V apart
  // Swaps the registration of one layer and leaves its id alone. It has to assign, because a plain
  // emplace would keep the entry that gpu() already put there.
  auto with = [](InstanceContext::NewGpu g, const std::string& layer, const KVCacheRegistration& r) {
    g.registrations.insert_or_assign(layer, r);
    return g;
  };
  auto instance = make(2, 2);
  ASSERT_TRUE(add(*instance, with(gpu(0, 0, 0, {{"a", 0}, {"b", 1}}), "b", split)));
  EXPECT_FALSE(instance->block_layout()) << "rank 1 is missing";
  ASSERT_TRUE(add(*instance, with(gpu(1, 1, 0, {{"a", 0}, {"b", 1}}), "b", split)));
  const BlockLayoutRef layout = instance->block_layout();
  ASSERT_TRUE(layout);
  // Slot order runs through the ranks of a layer before the next layer: slots 0 and 1 are layer a
  // in one part, slots 2 and 3 are layer b split into two.
  EXPECT_EQ(layout->slots, (std::vector<SlotShape>{{1024, 0}, {1024, 0}, {512, 512}, {512, 512}}));
  // Each slot adds up to 1024 bytes, whether whole or as 512 + 512, so four slots make 4096.
  EXPECT_EQ(layout->block_bytes(), 4096u);

  auto staged = make(1, 1);
  ASSERT_TRUE(add(*staged, gpu(0, 0, 0, {{"a", 0}})));
  // The layout is there after the first GPU, which shows that the second registration takes it
  // away again.
  ASSERT_TRUE(staged->block_layout());
  ASSERT_TRUE(add(*staged, gpu(1, 0, 1, {{"a", 0}})));
  EXPECT_FALSE(staged->block_layout()) << "two stages claim slot 0";

  auto two_layouts = make(1, 1);
  ASSERT_TRUE(add(*two_layouts, gpu(0, 0, 0, {{"a", 0}})));
  // Both GPUs are in the same stage and both shapes total 1024 bytes. Only the division into parts
  // differs, and that alone is enough to drop the layout.
  ASSERT_TRUE(add(*two_layouts, with(gpu(1, 0, 0, {{"a", 0}}), "a", split)));
  EXPECT_FALSE(two_layouts->block_layout()) << "slot 0 has two host layouts";
}

TEST_F(InstanceContextTest, AddingAGpuRefusesWhatItCannotCommit) {
  auto instance = make(2, 2);
  // The cases below collide with this state: device 0 is taken, and layer a holds id 0.
  ASSERT_TRUE(add(*instance, gpu(0, 0, 0, {{"a", 0}})));
  struct Case {
    InstanceContext::NewGpu g;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({gpu(1, 2, 0, {{"b", 1}}), "invalid argument: tp_rank 2 out of range (tp_size 2)"});
  cases.push_back({gpu(1, 1, 0, {{"b", 5}}), "invalid argument: layer b id 5 out of range (num_layers 2)"});
  // Layer b and id 1 are both free, so the device id is the only thing wrong with this batch.
  cases.push_back({gpu(0, 1, 0, {{"b", 1}}), "invalid argument: GPU context for device 0 already exists"});
  cases.push_back({gpu(1, 1, 0, {{"a", 1}}), "invalid argument: layer a already registered with id 0, got 1"});
  cases.push_back({gpu(1, 1, 0, {{"b", 0}}), "invalid argument: layer id 0 already registered for a, got b"});
  cases.push_back({gpu(-1, 1, 0, {{"b", 1}}), "invalid argument: device_id -1 must be >= 0"});
  {
    InstanceContext::NewGpu missing = gpu(1, 1, 0, {{"b", 1}});
    // One id is put back under another name, so the counts still match and the check by name has
    // to catch it.
    missing.layer_ids.clear();
    missing.layer_ids.emplace("c", 1);
    cases.push_back({std::move(missing), "invalid argument: missing layer id for b"});
  }
  {
    InstanceContext::NewGpu counts = gpu(1, 1, 0, {{"b", 1}});
    counts.layer_ids.emplace("c", 0);
    cases.push_back({std::move(counts), "invalid argument: layer id count 2 does not match layer cache count 1"});
  }
  {
    // Neither name nor id 1 is known to the instance; the clash lies inside the batch itself.
    InstanceContext::NewGpu twice = gpu(1, 1, 0, {{"b", 1}, {"c", 1}});
    cases.push_back({std::move(twice), "invalid argument: layer id 1 appears more than once in registration batch"});
  }
  {
    // This batch passes the validation and fails later, at the driver, since the platform has no
    // device 9. Only the start of the driver's message is compared.
    InstanceContext::NewGpu absent = gpu(9, 1, 0, {{"b", 1}});
    cases.push_back({std::move(absent), "failed to initialize CUDA: DriverError(CUDA_ERROR_INVALID_DEVICE"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string error = error_of(add(*instance, std::move(c.g)));
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
  // Nothing of the refused batches was committed.
  EXPECT_FALSE(instance->get_gpu(1));
  // Nearly every refused batch carried layer b, so a partial commit of its names would show here.
  EXPECT_FALSE(instance->get_layer_id("b"));
  EXPECT_EQ(instance->get_layer_id("a"), 0u);
}

TEST_F(InstanceContextTest, SaveGroupsAndTheirNumaHints) {
  auto instance = make(1, 2);
  ASSERT_TRUE(add(*instance, gpu(0, 0, 0, {{"a", 0}}, NumaNode(1))));
  ASSERT_TRUE(add(*instance, gpu(1, 0, 0, {{"a", 0}}, NumaNode(0))));
  // The GPUs were added with node 1 first, so the ascending result comes from sorting and not from
  // the order of registration.
  EXPECT_EQ(instance->registered_numa_nodes_for_save_group(0, 0), (std::vector<NumaNode>{NumaNode(0), NumaNode(1)}));
  EXPECT_TRUE(instance->registered_numa_nodes_for_save_group(1, 0).empty());
  auto unknown = make(1, 2);
  ASSERT_TRUE(add(*unknown, gpu(1, 1, 0, {{"a", 0}}, NumaNode::UNKNOWN)));
  // The GPU is in the group, but a node that is unknown is not offered as a candidate.
  EXPECT_TRUE(unknown->registered_numa_nodes_for_save_group(1, 0).empty());
  EXPECT_EQ(instance->validate_save_numa_hint(0, 0, NumaNode(1)).value(), NumaNode(1));
  EXPECT_EQ(instance->validate_save_numa_hint(0, 0, NumaNode::UNKNOWN).error().display_text(),
            "invalid argument: save NUMA hint must be a valid NUMA node, got UNKNOWN");
  EXPECT_EQ(instance->validate_save_numa_hint(0, 0, NumaNode(3)).error().display_text(),
            "invalid argument: save NUMA hint NUMA3 is not registered for tp_rank 0, pp_rank 0; "
            "candidates=[NumaNode(0), NumaNode(1)]");
  EXPECT_EQ(instance->get_gpu_for_save_group(5, 0, 0).error().display_text(), "device 5 not found in instance inst");
  // Device 1 exists, but in stage 0. The lookup refuses it instead of handing out a GPU of another
  // group.
  EXPECT_EQ(instance->get_gpu_for_save_group(1, 0, 3).error().display_text(),
            "invalid argument: device_id 1 is registered for tp_rank 0, pp_rank 0, but save requested tp_rank 0, "
            "pp_rank 3");
}

TEST_F(InstanceContextTest, AClosedInstanceTakesNoGpuAndReportsItsWorkersGone) {
  auto instance = make(1, 2);
  ASSERT_TRUE(add(*instance, gpu(0, 0, 0, {{"a", 0}})));
  std::vector<WorkerExitReceiver> exits = instance->close();
  ASSERT_EQ(exits.size(), 1u);
  // Device, rank and layer would all be acceptable, so only the closing can be the cause of this
  // refusal.
  EXPECT_EQ(error_of(add(*instance, gpu(1, 1, 0, {{"a", 0}}))), "instance inst not found");
  instance.reset();  // the last holder: the pool's queues close, its threads end
  // This must come after the reset: the receiver completes when the worker threads end, and they
  // keep running while the instance is held.
  EXPECT_EQ(exits[0].recv_blocking(), true);
}

}  // namespace
}  // namespace nimbra::core
