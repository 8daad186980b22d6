// Both backends move exactly the bytes plain memcpy would, both ways, on the
// emulated platform: aligned and misaligned ends, odd sizes, and 100,000
// descriptors (the kernel's full grid with its grid-stride loop).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/transfer/gpu_buffers_for_test.h"
#include "core/src/transfer/kernel_backend.h"
#include "core/src/transfer/memcpy_backend.h"

namespace nimbra::core::transfer {
namespace {

using testing_support::PinnedHostBuffer;

// Offsets count from the start of each buffer, so the two sides can be aligned differently.
// Regions within a case do not overlap on either side, so the result does not depend on the order
// in which a backend makes the copies.
struct Region {
  std::uint64_t gpu_offset;
  std::uint64_t host_offset;
  std::uint64_t size;
};

struct Case {
  std::string name;
  std::vector<Region> regions;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back({"aligned_100_bytes", {{0, 0, 100}}});
  all.push_back({"host_side_8_past_alignment", {{0, 8, 100}}});
  all.push_back({"gpu_side_8_past_alignment", {{8, 0, 100}}});
  all.push_back({"odd_offsets_and_sizes",
                 {{1, 3, 1}, {16, 33, 17}, {64, 95, 31}, {161, 160, 4097}, {8192, 8192, 15}}});
  Case contiguous{"contiguous_run", {}};
  // 64 regions of 16 KiB lie end to end on both sides, 1 MiB in all, so treating neighbours as one
  // larger copy must give the same bytes.
  for (std::uint64_t i = 0; i < 64; ++i) contiguous.regions.push_back({i * 16384, i * 16384, 16384});
  all.push_back(contiguous);
  Case many{"hundred_thousand_descriptors", {}};
  std::uint64_t g = 0;
  std::uint64_t h = 0;
  for (std::uint64_t i = 0; i < 100'000; ++i) {
    // Sizes run from 1 to 40, with gaps of 0 to 2 bytes on the GPU and 0 or 1 on the host. At i =
    // 2 the size is 3, so g moves by 5 and h by 3; the relative alignment keeps changing, and the
    // gaps expose stray writes.
    const std::uint64_t size = 1 + i % 40;
    many.regions.push_back({g, h, size});
    g += size + i % 3;
    h += size + i % 2;
  }
  all.push_back(many);
  return all;
}

enum class Kind { kDirect, kKernel };

// Short names in test listings instead of byte dumps.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
void PrintTo(Kind kind, std::ostream* os) { *os << (kind == Kind::kKernel ? "kernel" : "direct"); }

// Runs every case against both backends through the common TransferBackend interface.
class BackendAgreementTest : public ::testing::TestWithParam<std::tuple<Kind, Case>> {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so the empty optionals are not
    // used.
    ASSERT_TRUE(emu::EmuControl::attach()) << "not running on the emulated platform";
    gpu_.emplace(0);
    stream_.emplace();
    if (std::get<0>(GetParam()) == Kind::kKernel) {
      // The true selects memory pools, so the descriptor buffer is allocated in stream order.
      auto kernel = KernelBackend::create(gpu_->context(), true);
      ASSERT_TRUE(kernel) << kernel.error();
      backend_ = std::move(*kernel);
    } else {
      backend_ = std::make_unique<MemcpyBackend>();
    }
  }
  // The backends queue work on the stream, so results may be read only after this. A failed ASSERT
  // leaves just this helper, not the calling test.
  void sync() {
    ASSERT_EQ(cuda::DriverApi::process().cuStreamSynchronize(stream_->get()), cuda::CUDA_SUCCESS);
  }

  // Members are destroyed in reverse order: the backend first, then the stream, then the GPU
  // context they need.
  std::optional<emu::testing::CurrentGpu> gpu_;
  std::optional<emu::testing::OwnedStream> stream_;
  std::unique_ptr<TransferBackend> backend_;
};

TEST_P(BackendAgreementTest, BothDirectionsMatchMemcpy) {
  const Case& c = std::get<1>(GetParam());
  std::uint64_t gpu_bytes = 0;
  std::uint64_t host_bytes = 0;
  for (const Region& p : c.regions) {
    // Takes the furthest end over all regions, so the buffers cover each of them whatever their
    // order.
    gpu_bytes = std::max(gpu_bytes, p.gpu_offset + p.size);
    host_bytes = std::max(host_bytes, p.host_offset + p.size);
  }
  emu::testing::DeviceBuffer gpu(gpu_bytes);
  PinnedHostBuffer host(host_bytes);
  std::vector<CopyOp> copies;
  for (const Region& p : c.regions) {
    copies.push_back({gpu.get() + p.gpu_offset, host.host_addr(p.host_offset),
                      host.device_addr(p.host_offset), p.size});
  }

  // Host to GPU, over GPU bytes that hold another pattern.
  std::vector<std::byte> expected_gpu = testing_support::pattern(gpu_bytes, 1);
  testing_support::write_device(gpu.get(), expected_gpu);
  const std::vector<std::byte> source = testing_support::pattern(host_bytes, 2);
  std::memcpy(host.data(), source.data(), host_bytes);
  for (const Region& p : c.regions) {
    // Applies the same moves to the model. Bytes between regions keep the first pattern, so a copy
    // that runs over its end shows up as a mismatch.
    std::memcpy(expected_gpu.data() + p.gpu_offset, source.data() + p.host_offset, p.size);
  }
  ASSERT_TRUE(backend_->h2d(copies, stream_->get()));
  sync();
  // Comparing inside EXPECT_TRUE avoids printing both byte vectors on a mismatch.
  EXPECT_TRUE(testing_support::read_device(gpu.get(), gpu_bytes) == expected_gpu);

  // GPU to host, over host bytes that hold a third pattern.
  std::vector<std::byte> expected_host = testing_support::pattern(host_bytes, 3);
  // Safe to overwrite only after the sync above, since the copies to the GPU read from this
  // buffer.
  std::memcpy(host.data(), expected_host.data(), host_bytes);
  for (const Region& p : c.regions) {
    std::memcpy(expected_host.data() + p.host_offset, expected_gpu.data() + p.gpu_offset, p.size);
  }
  ASSERT_TRUE(backend_->d2h(copies, stream_->get()));
  sync();
  EXPECT_EQ(std::memcmp(host.data(), expected_host.data(), host_bytes), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, BackendAgreementTest,
    ::testing::Combine(::testing::Values(Kind::kDirect, Kind::kKernel),
                       ::testing::ValuesIn(cases())),
    [](const ::testing::TestParamInfo<BackendAgreementTest::ParamType>& info) {
      // GoogleTest needs unique names of letters, digits and underscores; this gives, for example,
      // kernel_contiguous_run.
      return std::string(std::get<0>(info.param) == Kind::kKernel ? "kernel_" : "direct_") +
             std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace nimbra::core::transfer
