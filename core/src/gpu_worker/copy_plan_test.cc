// Copy planning: the order, addresses and sizes of a task's copies for split
// and contiguous layers, the host-side rules of loads and saves, and every
// range check with its text.
#include "core/src/gpu_worker/copy_plan.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nimbra::core::gpu_worker {
namespace {

using ::testing::ElementsAre;
using transfer::CopyOp;

// An arbitrary base for address arithmetic. Expected copies are written as offsets from it, so a
// wrong offset shows up directly in a failure message.
constexpr std::uint64_t kGpu = 0x5000'0000'0000'0000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

KVCacheRegistration layer(std::uint64_t num_blocks, std::uint64_t bytes_per_block,
                          std::uint64_t kv_stride, std::uint64_t segments) {
  // The last segment starts at kv_stride * (segments - 1) and holds every block, so layer(4, 256,
  // 1024, 2) registers 1024 + 1024 = 2048 bytes. `segments` must be at least 1, because the
  // unsigned subtraction wraps at 0.
  const std::uint64_t size = kv_stride * (segments - 1) + num_blocks * bytes_per_block;
  auto r = KVCacheRegistration::create(kGpu, size, num_blocks, bytes_per_block, kv_stride, segments);
  EXPECT_TRUE(r) << r.error();
  return *r;
}

// A block whose segments sit at host address `host` (device view `device`),
// one after another (adjacent), with the given lengths.
LoadBlock block(std::uint64_t gpu_block, std::uint64_t host, std::uint64_t device,
                std::vector<std::uint64_t> lengths) {
  std::vector<Segment> segments;
  for (const std::uint64_t len : lengths) {
    // Host and device addresses advance together, so lengths {256, 256} at 0x10000 / 0x60000 put
    // the second segment at 0x10100 / 0x60100.
    segments.push_back(Segment{reinterpret_cast<std::byte*>(host), device, nullptr, len});
    host += len;
    device += len;
  }
  return LoadBlock{std::make_shared<const RawBlock>(std::move(segments)), gpu_block};
}

// Success maps to an empty string, so a row that expects an error also fails when planning
// unexpectedly succeeds.
std::string error_of(const GpuTaskResult& r) { return r ? "" : r.error().display_text(); }

TEST(CopyPlanTest, SplitLayerLoadsKThenVPerBlock) {
  // Two blocks of 256 bytes per segment; V halves start 1024 bytes in.
  const KVCacheRegistration r = layer(4, 256, 1024, 2);
  // A GPU address is base + segment * 1024 + block * 256, which puts block 3 at 768 for K and 1792
  // for V. Its host side is a single 512-byte segment, so V is read 256 bytes in, at 0x20100.
  const std::vector<LayerLoadData> layers = {
      {"layer0",
       {block(0, 0x10000, 0x60000, {256, 256}),   // Two: K and V segments
        block(3, 0x20000, 0x70000, {512})},       // One: V follows K
       r}};
  CopyPlan plan;
  ASSERT_TRUE(plan_load_copies(layers, plan));
  EXPECT_THAT(plan.copies, ElementsAre(CopyOp{kGpu + 0, 0x10000, 0x60000, 256},
                                       CopyOp{kGpu + 1024, 0x10100, 0x60100, 256},
                                       CopyOp{kGpu + 768, 0x20000, 0x70000, 256},
                                       CopyOp{kGpu + 1792, 0x20100, 0x70100, 256}));
  EXPECT_EQ(plan.bytes, 4 * 256u);
}

TEST(CopyPlanTest, AdjacentKAndVAreOneCopyPerBlockAndEmptyLayersAreSkipped) {
  // segments 2 with kv_stride == bytes_per_block: K and V touch, the layer is contiguous.
  const KVCacheRegistration contiguous = layer(4, 128, 128, 2);
  // Block 2 arrives as two 128-byte segments, but they touch in host memory and so still serve one
  // 256-byte copy. The layer without blocks adds neither copies nor bytes.
  const std::vector<LayerLoadData> layers = {
      {"empty", {}, contiguous},
      {"layer1", {block(1, 0x1000, 0x9000, {256}), block(2, 0x2000, 0xa000, {128, 128})},
       contiguous}};
  CopyPlan plan;
  ASSERT_TRUE(plan_load_copies(layers, plan));
  EXPECT_THAT(plan.copies, ElementsAre(CopyOp{kGpu + 128, 0x1000, 0x9000, 256},
                                       CopyOp{kGpu + 256, 0x2000, 0xa000, 256}));
  EXPECT_EQ(plan.bytes, 512u);
}

TEST(CopyPlanTest, SaveHostSideFallsBackToKPlusBytesPerBlock) {
  const KVCacheRegistration r = layer(2, 64, 128, 2);
  // The first block leaves its V addresses at 0, so they are derived from K: 0x1000 + 64 = 0x1040
  // for the host and 0x9040 for the device view. The second block names its own V buffer, which
  // need not be near K.
  const std::vector<SaveLayerData> layers = {
      {"layer0",
       {SaveBlock{0x1000, 0x9000, 1, 0, 0}, SaveBlock{0x2000, 0xa000, 0, 0x3000, 0xb000}},
       r}};
  CopyPlan plan;
  ASSERT_TRUE(plan_save_copies(layers, plan));
  EXPECT_THAT(plan.copies, ElementsAre(CopyOp{kGpu + 64, 0x1000, 0x9000, 64},
                                       CopyOp{kGpu + 192, 0x1040, 0x9040, 64},
                                       CopyOp{kGpu + 0, 0x2000, 0xa000, 64},
                                       CopyOp{kGpu + 128, 0x3000, 0xb000, 64}));
  EXPECT_EQ(plan.bytes, 256u);
}

TEST(CopyPlanTest, FirstPlanningErrorEndsThePlan) {
  const KVCacheRegistration two_blocks = layer(2, 4096, 4096, 1);
  // Zero segments is set on a finished registration, since the subtraction in layer() would wrap
  // for that value.
  KVCacheRegistration no_segments = two_blocks;
  no_segments.segments = 0;
  const KVCacheRegistration split = layer(2, 64, 128, 2);
  struct Case {
    const char* what;
    LayerLoadData layer;
    std::string error;
  };
  // The host-length rows count only the bytes usable from where a copy starts. With 100 bytes in
  // the split layer, K takes 64 and leaves 36 for V. With two 2048-byte segments at 0x1000 and
  // 0x5000, the first ends at 0x1800, so only 2048 bytes are contiguous.
  const Case cases[] = {
      {"block past the registered memory",
       {"l", {block(0, 0x1000, 0x9000, {4096}), block(2, 0x3000, 0xb000, {4096})}, two_blocks},
       "storage error: Block 2 segment 0 exceeds registered memory (offset 8192, size 4096, "
       "limit 8192)"},
      {"no segments registered", {"l", {block(0, 0x1000, 0x9000, {4096})}, no_segments},
       "storage error: Segment index out of range"},
      {"host block shorter than the copy", {"l", {block(1, 0x1000, 0x9000, {4000})}, two_blocks},
       "storage error: layer l: block 1 holds 4000 host bytes where the copy needs 4096"},
      {"one-segment block too short for its V half",
       {"l", {block(1, 0x1000, 0x9000, {100})}, split},
       "storage error: layer l: block 1 holds 36 host bytes where the copy needs 64"},
      {"K and V segments apart, in a layer copied in one go",
       {"l", {LoadBlock{std::make_shared<const RawBlock>(std::vector<Segment>{
                            Segment{reinterpret_cast<std::byte*>(0x1000), 0x9000, nullptr, 2048},
                            Segment{reinterpret_cast<std::byte*>(0x5000), 0xd000, nullptr, 2048}}),
                        1}},
        two_blocks},
       "storage error: layer l: block 1 holds 2048 host bytes where the copy needs 4096"},
      {"block without segments",
       {"l", {LoadBlock{std::make_shared<const RawBlock>(std::vector<Segment>{}), 0}}, two_blocks},
       "storage error: layer l: block 0 has no data segments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh plan, so nothing planned for an earlier row carries over.
    CopyPlan plan;
    EXPECT_EQ(error_of(plan_load_copies(std::vector<LayerLoadData>{c.layer}, plan)), c.error)
        << c.what;
  }
}

TEST(CopyPlanTest, DeviceAddressChecks) {
  KVCacheRegistration r;
  r.data_ptr = 0x1000;
  r.size_bytes = 4096;
  KVCacheRegistration top = r;
  // The base sits 100 bytes below the top of the address space, and the huge size lets the
  // registration check pass. Only the pointer arithmetic can then fail: offset 200 wraps at once,
  // while offset 50 fits and adding 60 more bytes wraps.
  top.data_ptr = kMax - 100;
  top.size_bytes = kMax;
  struct Case {
    const KVCacheRegistration& r;
    std::uint64_t offset;
    std::uint64_t size;
    std::string error;  // empty: expect data_ptr + offset
  };
  // 4000 + 97 is one byte more than the 4096 registered. kMax + 2 would wrap to 1 and look like a
  // valid end, so the sum needs its own overflow check before the comparison with the size.
  const Case cases[] = {
      {r, 0, 4096, ""},
      {r, 1000, 96, ""},
      {r, kMax, 2, "storage error: layer L: GPU copy range overflow: offset=18446744073709551615 size=2"},
      {r, 4000, 97,
       "storage error: layer L: GPU copy range exceeds registration: offset=4000 size=97 "
       "registration_size=4096"},
      {top, 200, 1, "storage error: layer L: GPU pointer overflow: base=0xffffffffffffff9b offset=200"},
      {top, 50, 60,
       "storage error: layer L: GPU pointer range overflow: addr=0xffffffffffffffcd size=60"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the trace gives the index, taken from the element's distance to
    // the start of the array.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    const auto got = device_addr(c.r, c.offset, c.size, "L");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().display_text();
      EXPECT_EQ(*got, c.r.data_ptr + c.offset);
    } else {
      ASSERT_FALSE(got) << c.offset;
      EXPECT_EQ(got.error().display_text(), c.error);
    }
  }
}

}  // namespace
}  // namespace nimbra::core::gpu_worker
