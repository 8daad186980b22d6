// The direct backend: merging runs of copies, and the driver calls it makes
// on the emulated platform (seen through the emulator's trace).
#include "core/src/transfer/memcpy_backend.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/transfer/gpu_buffers_for_test.h"

namespace nimbra::core::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using emu::EmuControl;
using memcpy::MergedRange;
using testing_support::PinnedHostBuffer;

// merge only compares and adds addresses and never dereferences them, so these two bases need not
// point at real memory.
constexpr std::uint64_t G = 0x5000'0000'0001'0000;
constexpr std::uint64_t H = 0x7f00'0000'0000;

TEST(MemcpyMergeTest, MergesOnlyCopiesThatContinueTheRunOnBothSides) {
  struct Case {
    const char* what;
    std::vector<CopyOp> copies;
    std::vector<MergedRange> ranges;
  };
  // Copies are written as {GPU, host, device-mapped, size} and ranges as {GPU, host, length}. In
  // the second row the third copy continues at G + 8192 on the GPU, but its host side is at H +
  // 16384 instead of H + 8192, so it opens a new range.
  const Case cases[] = {
      {"empty list", {}, {}},
      {"third copy jumps on the host side",
       {{G, H, 1, 4096}, {G + 4096, H + 4096, 2, 4096}, {G + 8192, H + 16384, 3, 4096}},
       {{G, H, 8192}, {G + 8192, H + 16384, 4096}}},
      {"adjacent copies in reverse order are not sorted",
       {{G + 4096, H + 4096, 0, 4096}, {G, H, 0, 4096}},
       {{G + 4096, H + 4096, 4096}, {G, H, 4096}}},
      {"GPU side jumps", {{G, H, 0, 16}, {G + 32, H + 16, 0, 16}}, {{G, H, 16}, {G + 32, H + 16, 16}}},
      {"device-mapped address plays no part",
       {{G, H, 100, 8}, {G + 8, H + 8, 7, 8}, {G + 16, H + 16, 0, 8}}, {{G, H, 24}}},
      {"runs of unequal sizes", {{G, H, 0, 3}, {G + 3, H + 3, 0, 5}}, {{G, H, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(memcpy::merge(c.copies), c.ranges) << c.what;
  }
}

class MemcpyBackendTest : public ::testing::Test {
 protected:
  // Attaching comes first, so that nothing touches a driver unless the emulator is present. The
  // stream comes last because it needs the current context.
  void SetUp() override {
    auto attached = EmuControl::attach();
    ASSERT_TRUE(attached) << "not running on the emulated platform";
    control_.emplace(*attached);
    gpu_.emplace(0);
    stream_.emplace();
  }
  void TearDown() override {
    if (control_) {
      control_->clear_faults();
      control_->set_trace(false);
    }
  }
  cuda::CUresult driver_sync() {
    return cuda::DriverApi::process().cuStreamSynchronize(stream_->get());
  }
  // The traced async copies of the driver, as "bytes=N" texts.
  std::vector<std::string> traced_copy_sizes() {
    std::vector<std::string> sizes;
    for (const std::string& line : control_->take_trace()) {
      // Keeps both copy directions, whose entry names end in "Async_v2", and drops other traced
      // calls.
      if (line.find("Async_v2") == std::string::npos) continue;
      const auto at = line.find("bytes=");
      // Cuts from "bytes=" to the next space. When the field ends the line, find returns npos and
      // the oversized count makes substr take the rest.
      sizes.push_back(line.substr(at, line.find(' ', at) - at));
    }
    return sizes;
  }

  std::optional<EmuControl> control_;
  std::optional<emu::testing::CurrentGpu> gpu_;
  std::optional<emu::testing::OwnedStream> stream_;
  // Constructed before SetUp runs; it stores only a reference to the process driver table and
  // makes no driver call until a test uses it.
  MemcpyBackend backend_;
};

TEST_F(MemcpyBackendTest, OneDriverCopyPerMergedRangeBothWays) {
  emu::testing::DeviceBuffer gpu(16384);
  // The host buffer is twice the GPU buffer because the third copy sits at host offset 16384 while
  // its GPU side stays contiguous at 8192.
  PinnedHostBuffer host(32768);
  const std::vector<CopyOp> copies = {
      {gpu.get(), host.host_addr(), host.device_addr(), 4096},
      {gpu.get() + 4096, host.host_addr(4096), host.device_addr(4096), 4096},
      {gpu.get() + 8192, host.host_addr(16384), host.device_addr(16384), 4096}};
  const auto data = testing_support::pattern(32768, 1);
  std::memcpy(host.data(), data.data(), data.size());

  control_->set_trace(true);
  ASSERT_TRUE(backend_.h2d(copies, stream_->get()));
  // The first two copies join into 8192 bytes; the host jump keeps the third apart.
  EXPECT_THAT(traced_copy_sizes(), ElementsAre("bytes=8192", "bytes=4096"));
  ASSERT_EQ(driver_sync(), cuda::CUDA_SUCCESS);
  const auto on_gpu = testing_support::read_device(gpu.get(), 12288);
  EXPECT_TRUE(std::equal(on_gpu.begin(), on_gpu.begin() + 8192, data.begin()));
  // GPU bytes from 8192 on must come from host offset 16384. Had the third copy been merged by its
  // GPU address alone, they would hold the host bytes at 8192 instead.
  EXPECT_TRUE(std::equal(on_gpu.begin() + 8192, on_gpu.end(), data.begin() + 16384));

  // Zeroing must wait for the sync above, since the queued copies read this memory. It also
  // ensures that the comparisons below can succeed only through the copy back.
  std::memset(host.data(), 0, host.size());
  control_->set_trace(true);
  ASSERT_TRUE(backend_.d2h(copies, stream_->get()));
  EXPECT_THAT(traced_copy_sizes(), ElementsAre("bytes=8192", "bytes=4096"));
  ASSERT_EQ(driver_sync(), cuda::CUDA_SUCCESS);
  EXPECT_EQ(std::memcmp(host.data(), data.data(), 8192), 0);
  EXPECT_EQ(std::memcmp(host.data() + 16384, data.data() + 16384, 4096), 0);
  EXPECT_EQ(backend_.name(), "direct");
}

TEST_F(MemcpyBackendTest, EmptyListMakesNoDriverCall) {
  const auto before = control_->call_count("cuMemcpyHtoDAsync_v2") +
                      control_->call_count("cuMemcpyDtoHAsync_v2");
  EXPECT_TRUE(backend_.h2d({}, stream_->get()));
  EXPECT_TRUE(backend_.d2h({}, stream_->get()));
  EXPECT_EQ(control_->call_count("cuMemcpyHtoDAsync_v2") +
                control_->call_count("cuMemcpyDtoHAsync_v2"),
            before);
}

TEST_F(MemcpyBackendTest, FirstFailingCallEndsTheOperationWithTheResultName) {
  emu::testing::DeviceBuffer gpu(3 * 8192);
  PinnedHostBuffer host(3 * 8192);
  // Three ranges: neither side continues.
  const std::vector<CopyOp> copies = {
      {gpu.get(), host.host_addr(), host.device_addr(), 16},
      {gpu.get() + 8192, host.host_addr(100), host.device_addr(100), 16},
      {gpu.get() + 16384, host.host_addr(200), host.device_addr(200), 16}};
  struct Case {
    const char* entry;
    bool h2d;
    const char* text;
  };
  const Case cases[] = {
      {"cuMemcpyHtoDAsync_v2", true, "cuMemcpyHtoDAsync failed: CUDA_ERROR_ILLEGAL_ADDRESS"},
      {"cuMemcpyDtoHAsync_v2", false, "cuMemcpyDtoHAsync failed: CUDA_ERROR_ILLEGAL_ADDRESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The fault is armed for the second call, so the first range is queued normally, the second
    // fails and the third must not be reached: two calls in all.
    ASSERT_TRUE(control_->arm_fault(c.entry, cuda::CUDA_ERROR_ILLEGAL_ADDRESS, 2));
    const auto before = control_->call_count(c.entry);
    const auto r = c.h2d ? backend_.h2d(copies, stream_->get()) : backend_.d2h(copies, stream_->get());
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(control_->call_count(c.entry), before + 2) << "the third range is not issued";
    control_->clear_faults();
    // The first range is still queued after the failure, so the stream is drained before the next
    // row or the release of the buffers.
    ASSERT_EQ(driver_sync(), cuda::CUDA_SUCCESS);
  }
}

}  // namespace
}  // namespace nimbra::core::transfer
