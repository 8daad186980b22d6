// The kernel backend on the emulated platform with the real NVRTC: creation
// and its failures, the grow-only descriptor buffer, one launch per task and
// the grid it uses.
#include "core/src/transfer/kernel_backend.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/transfer/gpu_buffers_for_test.h"
#include "core/src/transfer/kernel_source.h"
#include "core/src/transfer/nvrtc_compile.h"

namespace nimbra::core::transfer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using emu::EmuControl;
using testing_support::PinnedHostBuffer;

// This soname is expected not to resolve, so a table loaded from it fails at its first NVRTC call.
// CreationFailuresNameTheirStep uses it to reach the compile error without arming a fault.
constexpr std::string_view kNoSuchLibrary[] = {"libnimbra-no-such-nvrtc.so.1"};

const cuda::DriverApi& driver() { return cuda::DriverApi::process(); }

// The rows straddle the cap (65,535 and 65,536 both give 65,535) and the 32-bit truncation: 2^32
// has low bits 0 and falls back to 1, while 2^32 + 5 keeps 5.
TEST(KernelGridTest, GridFollowsTheLow32BitsOfTheCount) {
  struct Case {
    std::uint64_t copies;
    unsigned int grid;
  };
  const Case cases[] = {{0, 1},           {1, 1},         {4, 4},
                        {65'535, 65'535}, {65'536, 65'535}, {100'000, 65'535},
                        {std::uint64_t{1} << 32, 1}, {(std::uint64_t{1} << 32) + 5, 5}};
  for (const Case& c : cases) {
    // The row number is a pointer difference, so c must stay a reference into cases; a by-value
    // loop variable would give a meaningless index.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(kernel_grid_size(c.copies), c.grid) << c.copies;
  }
}

TEST(NvrtcCompileTest, CompilesTheBatchCopyKernel) {
  auto ptx = compile_to_ptx(cuda::NvrtcApi::process(), kBatchCopyKernelSource);
  ASSERT_TRUE(ptx) << ptx.error().debug_text();
  // The kernel is declared extern "C", so its entry name appears unmangled in the PTX and can be
  // looked up by its plain name.
  EXPECT_THAT(*ptx, HasSubstr(".entry nimbo_batch_copy"));
  // compile_to_ptx strips the trailing NUL that NVRTC counts in the PTX size, so the last
  // character must be real text.
  EXPECT_NE(ptx->back(), '\0');
}

TEST(NvrtcCompileTest, CompilationFailureCarriesOptionsAndLog) {
  const std::vector<std::string> options = {"--std=c++17"};
  auto ptx = compile_to_ptx(cuda::NvrtcApi::process(), "this is not CUDA", options);
  ASSERT_FALSE(ptx);
  EXPECT_EQ(ptx.error().step(), NvrtcCompileError::Step::kCompileProgram);
  EXPECT_EQ(ptx.error().status(), cuda::NVRTC_ERROR_COMPILATION);
  EXPECT_FALSE(ptx.error().log().empty());
  // Only the prefix is compared, because the rest is the compiler's own log text. The options
  // appear in the message exactly as they were passed in.
  EXPECT_THAT(ptx.error().debug_text(),
              StartsWith("CompileProgram { status: NVRTC_ERROR_COMPILATION, options: "
                         "[\"--std=c++17\"], log: \""));
}

class KernelBackendTest : public ::testing::Test {
 protected:
  // The context is made current before the stream is created, because a stream belongs to the
  // current context. A failed attach returns early and leaves all three members empty.
  void SetUp() override {
    auto attached = EmuControl::attach();
    ASSERT_TRUE(attached) << "not running on the emulated platform";
    control_.emplace(*attached);
    gpu_.emplace(0);
    stream_.emplace();
  }
  void TearDown() override {
    // control_ is empty when SetUp failed at the attach. Otherwise this drops a fault or trace
    // left on by a test that an ASSERT ended early.
    if (control_) {
      control_->clear_faults();
      control_->set_trace(false);
    }
  }

  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and reported as nullptr, which callers must test. backend.error() is evaluated only when the
  // expectation fails, so it is not touched on success.
  std::unique_ptr<KernelBackend> make(bool memory_pools = true) {
    auto backend = KernelBackend::create(gpu_->context(), memory_pools);
    EXPECT_TRUE(backend) << backend.error();
    return backend ? std::move(*backend) : nullptr;
  }
  // h2d and d2h only queue work. Tests call this before they read device memory or let the buffers
  // of queued copies go out of scope.
  cuda::CUresult sync() { return driver().cuStreamSynchronize(stream_->get()); }

  // n copies of 64 bytes, block i between gpu + 64 i and host + 64 i.
  static std::vector<CopyOp> copies(std::size_t n, const emu::testing::DeviceBuffer& gpu,
                                    const PinnedHostBuffer& host) {
    std::vector<CopyOp> list;
    for (std::size_t i = 0; i < n; ++i) {
      list.push_back({gpu.get() + 64 * i, host.host_addr(64 * i), host.device_addr(64 * i), 64});
    }
    return list;
  }

  // Members are destroyed in reverse order, so the stream goes before the context it was created
  // in.
  std::optional<EmuControl> control_;
  std::optional<emu::testing::CurrentGpu> gpu_;
  std::optional<emu::testing::OwnedStream> stream_;
};

TEST_F(KernelBackendTest, NameAndEmptyListDoNothing) {
  auto backend = make();
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->name(), "kernel");
  // Counts are compared with a baseline rather than with zero, so calls made before this point do
  // not matter.
  const auto launches = control_->call_count("cuLaunchKernel");
  EXPECT_TRUE(backend->h2d({}, stream_->get()));
  EXPECT_TRUE(backend->d2h({}, stream_->get()));
  EXPECT_EQ(backend->descriptor_words(), 0u);
  EXPECT_EQ(backend->descriptor_buffer(), 0u);
  EXPECT_EQ(control_->call_count("cuLaunchKernel"), launches);
}

TEST_F(KernelBackendTest, DescriptorBufferGrowsToExactlyThreeWordsPerCopyAndNeverShrinks) {
  auto backend = make();
  ASSERT_TRUE(backend);
  emu::testing::DeviceBuffer gpu(64 * 20);
  PinnedHostBuffer host(64 * 20);
  const auto twenty = copies(20, gpu, host);

  // Ten copies need 3 x 10 = 30 words, the first allocation of this backend.
  ASSERT_TRUE(backend->h2d(std::span(twenty).first(10), stream_->get()));
  ASSERT_EQ(sync(), cuda::CUDA_SUCCESS);
  EXPECT_EQ(backend->descriptor_words(), 30u);
  const cuda::CUdeviceptr first = backend->descriptor_buffer();
  // Snapshot of all 30 words, 8 bytes each, taken after the sync so that the upload has landed. It
  // is compared below with what the smaller task leaves behind.
  const auto after_ten = testing_support::read_device(first, 30 * 8);

  const auto launches = control_->call_count("cuLaunchKernel");
  ASSERT_TRUE(backend->d2h(std::span(twenty).first(4), stream_->get()));
  ASSERT_EQ(sync(), cuda::CUDA_SUCCESS);
  EXPECT_EQ(control_->call_count("cuLaunchKernel"), launches + 1) << "one launch per task";
  // Four copies need 12 words and fit in 30, so neither the address nor the length may change.
  EXPECT_EQ(backend->descriptor_buffer(), first);
  EXPECT_EQ(backend->descriptor_words(), 30u);
  const auto after_four = testing_support::read_device(first, 30 * 8);
  // d2h words: destination = device-mapped host address, source = GPU address.
  std::uint64_t word[3];
  std::memcpy(word, after_four.data(), sizeof word);
  EXPECT_EQ(word[0], host.device_addr());
  EXPECT_EQ(word[1], gpu.get());
  EXPECT_EQ(word[2], 64u);
  // The second task rewrites 4 x 3 = 12 words, or 96 bytes. The other 18 words must still hold the
  // descriptors of the ten-copy task.
  EXPECT_TRUE(std::equal(after_four.begin() + 12 * 8, after_four.end(), after_ten.begin() + 12 * 8))
      << "only the first 12 words are overwritten";

  ASSERT_TRUE(backend->h2d(twenty, stream_->get()));
  ASSERT_EQ(sync(), cuda::CUDA_SUCCESS);
  EXPECT_EQ(backend->descriptor_words(), 60u);
  // Twenty copies need 60 words. The address must differ because the old buffer is still held
  // while the new one is allocated; it has to survive a failed allocation.
  EXPECT_NE(backend->descriptor_buffer(), first);
}

TEST_F(KernelBackendTest, WithoutMemoryPoolsTheBufferIsAPlainAllocation) {
  auto backend = make(/*memory_pools=*/false);
  ASSERT_TRUE(backend);
  emu::testing::DeviceBuffer gpu(64 * 4);
  PinnedHostBuffer host(64 * 4);
  // Both baselines are taken after the test's own buffers exist, so the differences below count
  // only what the submission allocates.
  const auto plain = control_->call_count("cuMemAlloc_v2");
  const auto ordered = control_->call_count("cuMemAllocAsync");
  ASSERT_TRUE(backend->h2d(copies(4, gpu, host), stream_->get()));
  ASSERT_EQ(sync(), cuda::CUDA_SUCCESS);
  EXPECT_EQ(control_->call_count("cuMemAlloc_v2"), plain + 1);
  EXPECT_EQ(control_->call_count("cuMemAllocAsync"), ordered);
}

TEST_F(KernelBackendTest, HundredThousandCopiesUseOneLaunchOfTheFullGrid) {
  auto backend = make();
  ASSERT_TRUE(backend);
  constexpr std::size_t kCopies = 100'000;
  emu::testing::DeviceBuffer gpu(64 * kCopies);
  PinnedHostBuffer host(64 * kCopies);
  control_->set_trace(true);
  ASSERT_TRUE(backend->h2d(copies(kCopies, gpu, host), stream_->get()));
  ASSERT_EQ(sync(), cuda::CUDA_SUCCESS);
  std::vector<std::string> launches;
  for (const std::string& line : control_->take_trace()) {
    if (line.starts_with("cuLaunchKernel")) launches.push_back(line);
  }
  // With 100,000 copies and 65,535 blocks, blocks 0 to 34,464 each take a second descriptor (b +
  // 65,535) inside the same launch, so no second launch is needed.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_THAT(launches[0], HasSubstr("nimbo_batch_copy grid=65535,1,1 block=256,1,1 shared=0"));
  // The buffer is sized by the number of copies, here 300,000 words, and not by the capped grid.
  EXPECT_EQ(backend->descriptor_words(), 3 * kCopies);
}

TEST_F(KernelBackendTest, FailedBufferGrowthKeepsThePreviousBuffer) {
  auto backend = make();
  ASSERT_TRUE(backend);
  emu::testing::DeviceBuffer gpu(64 * 10);
  PinnedHostBuffer host(64 * 10);
  const auto ten = copies(10, gpu, host);
  ASSERT_TRUE(backend->h2d(std::span(ten).first(4), stream_->get()));
  ASSERT_EQ(sync(), cuda::CUDA_SUCCESS);
  const cuda::CUdeviceptr buffer = backend->descriptor_buffer();

  // Growing from 12 to 30 words can fail at the allocation or at the memset that follows it. In
  // the second case a new buffer already exists, yet the backend must still report the old one,
  // under the same "scratch alloc failed" text.
  for (const char* entry : {"cuMemAllocAsync", "cuMemsetD8Async"}) {
    ASSERT_TRUE(control_->arm_fault(entry, cuda::CUDA_ERROR_OUT_OF_MEMORY, 1));
    const auto r = backend->h2d(ten, stream_->get());
    control_->clear_faults();
    ASSERT_FALSE(r) << entry;
    EXPECT_EQ(r.error(), "scratch alloc failed: DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")")
        << entry;
    EXPECT_EQ(backend->descriptor_buffer(), buffer) << entry;
    EXPECT_EQ(backend->descriptor_words(), 12u) << entry;
  }

  // A task that fits the old buffer still runs.
  const auto data = testing_support::pattern(64 * 3, 9);
  std::memcpy(host.data(), data.data(), data.size());
  // Three copies need 9 words and fit the 12-word buffer, so this submission needs no allocation.
  // Reading the data back shows that the kept buffer is still usable, not merely still reported.
  ASSERT_TRUE(backend->h2d(std::span(ten).first(3), stream_->get()));
  ASSERT_EQ(sync(), cuda::CUDA_SUCCESS);
  EXPECT_EQ(testing_support::read_device(gpu.get(), data.size()), data);
}

TEST_F(KernelBackendTest, UploadAndLaunchFailuresNameTheirStep) {
  auto backend = make();
  ASSERT_TRUE(backend);
  emu::testing::DeviceBuffer gpu(64 * 2);
  PinnedHostBuffer host(64 * 2);
  const auto two = copies(2, gpu, host);
  struct Case {
    const char* entry;
    const char* prefix;
  };
  // cuCtxSetCurrent has no step name of its own: making the context current counts as part of the
  // launch.
  const Case cases[] = {
      {"cuMemcpyHtoDAsync_v2", "descriptor upload failed: DriverError(CUDA_ERROR_INVALID_VALUE, "},
      {"cuCtxSetCurrent", "kernel launch failed: DriverError(CUDA_ERROR_INVALID_VALUE, "},
      {"cuLaunchKernel", "kernel launch failed: DriverError(CUDA_ERROR_INVALID_VALUE, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(control_->arm_fault(c.entry, cuda::CUDA_ERROR_INVALID_VALUE, 1));
    // The first row fires although this is a d2h task, because the descriptors themselves always
    // travel from host to device.
    const auto r = backend->d2h(two, stream_->get());
    control_->clear_faults();
    ASSERT_FALSE(r) << c.entry;
    EXPECT_THAT(r.error(), StartsWith(c.prefix));
    // Synchronising after a failure follows the rule for the owning worker: anything queued before
    // the failing step must finish before the next submission reuses the staging memory and
    // descriptor buffer.
    ASSERT_EQ(sync(), cuda::CUDA_SUCCESS);
  }
  EXPECT_TRUE(backend->d2h(two, stream_->get()));
  ASSERT_EQ(sync(), cuda::CUDA_SUCCESS);
}

TEST_F(KernelBackendTest, CreationFailuresNameTheirStep) {
  static const cuda::NvrtcApi missing = cuda::NvrtcApi::load(kNoSuchLibrary);
  // Compilation is the first step of create, so the missing library shows up there. The text has
  // no options or log because the failing step is CreateProgram.
  auto no_compiler = KernelBackend::create(gpu_->context(), true, driver(), missing);
  ASSERT_FALSE(no_compiler);
  EXPECT_EQ(no_compiler.error(),
            "nvrtc compile failed: CreateProgram { status: NVRTC_ERROR_INTERNAL_ERROR }");

  struct Case {
    const char* entry;
    cuda::CUresult result;
    const char* prefix;
  };
  // Each row gets through the steps before its own: both compile with the real NVRTC, and the
  // second also loads the module before the lookup fails.
  const Case cases[] = {
      {"cuModuleLoadData", cuda::CUDA_ERROR_INVALID_PTX,
       "load_module failed: DriverError(CUDA_ERROR_INVALID_PTX, "},
      {"cuModuleGetFunction", cuda::CUDA_ERROR_NOT_FOUND,
       "load_function failed: DriverError(CUDA_ERROR_NOT_FOUND, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(control_->arm_fault(c.entry, c.result, 1));
    auto backend = KernelBackend::create(gpu_->context(), true);
    control_->clear_faults();
    ASSERT_FALSE(backend) << c.entry;
    EXPECT_THAT(backend.error(), StartsWith(c.prefix));
  }
}

}  // namespace
}  // namespace nimbra::core::transfer
