// The batch-copy kernel compiled for real with NVRTC, loaded and launched on
// the emulated platform, against memcpy. Launches follow the kernel backend's
// rules: grid min(n, 65535) (1 for n = 0), block 256, no shared memory.
//
// Device 1 is left to the sticky-failure test: nothing else in this file
// keeps its primary context retained.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/cuda/nvrtc_api.h"
#include "core/src/transfer/kernel_source.h"
#include "emu/src/platform/gpu_for_test.h"

namespace nimbra::emu::testing {
namespace {

using ::testing::HasSubstr;

// The PTX NVRTC makes of the kernel source (compiled once per process).
const std::string& kernel_ptx() {
  // The static is initialised by the first caller and shared by later ones. If NVRTC cannot create
  // or compile the program the string stays empty, which the Kernel constructor reports.
  static const std::string ptx = [] {
    const NvrtcApi& nvrtc = NvrtcApi::process();
    std::string out;
    nvrtcProgram program = nullptr;
    const std::string source(core::transfer::kBatchCopyKernelSource);
    if (nvrtc.nvrtcCreateProgram(&program, source.c_str(), nullptr, 0, nullptr, nullptr) !=
        NVRTC_SUCCESS) {
      return out;
    }
    if (nvrtc.nvrtcCompileProgram(program, 0, nullptr) == NVRTC_SUCCESS) {
      std::size_t size = 0;
      nvrtc.nvrtcGetPTXSize(program, &size);
      // NVRTC's size includes the closing NUL, so the string ends with one of its own; loading
      // through c_str() is not affected.
      out.resize(size);
      nvrtc.nvrtcGetPTX(program, out.data());
    }
    // Reached after a failed compilation too, so the program is released either way.
    nvrtc.nvrtcDestroyProgram(&program);
    return out;
  }();
  return ptx;
}

// The batch-copy module loaded into the context that is current at construction. Declare it after
// a CurrentGpu: locals are destroyed in reverse order, so the module is then unloaded while that
// context is still current.
class Kernel {
 public:
  Kernel() {
    EXPECT_FALSE(kernel_ptx().empty()) << "NVRTC did not compile the kernel";
    const CUresult loaded = driver().cuModuleLoadData(&module_, kernel_ptx().c_str());
    EXPECT_EQ(loaded, CUDA_SUCCESS) << explain(loaded);
    const std::string name(core::transfer::kBatchCopyKernelName);
    EXPECT_EQ(driver().cuModuleGetFunction(&function_, module_, name.c_str()), CUDA_SUCCESS);
  }
  ~Kernel() { driver().cuModuleUnload(module_); }
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // Uploads the descriptors and launches, as the kernel backend does.
  CUresult submit(const std::vector<std::uint64_t>& words, CUdeviceptr scratch, CUstream stream,
                  unsigned int grid_override = 0) const {
    // A descriptor is three 64-bit words: destination, source, size in bytes. Six words therefore
    // make n = 2.
    const auto n = static_cast<std::int32_t>(words.size() / 3);
    if (!words.empty()) {
      // The upload goes to the same stream as the launch, so the kernel cannot start before its
      // descriptors have arrived. An empty batch has nothing to upload.
      if (CUresult r = driver().cuMemcpyHtoDAsync_v2(scratch, words.data(), words.size() * 8, stream);
          r != CUDA_SUCCESS) {
        return r;
      }
    }
    // 5 descriptors give a grid of 5 and 100,000 give 65,535. None gives 1, because a launch with
    // a grid of 0 is refused with CUDA_ERROR_INVALID_VALUE.
    const unsigned int grid =
        grid_override != 0 ? grid_override : (n == 0 ? 1u : std::min<unsigned int>(n, 65535u));
    CUdeviceptr desc = scratch;
    std::int32_t count = n;
    // The driver takes pointers to the arguments and reads each with the width the kernel
    // declares, so the order and the types (64-bit address, 32-bit count) must match its
    // signature.
    void* params[] = {&desc, &count};
    return driver().cuLaunchKernel(function_, grid, 1, 1, 256, 1, 1, 0, stream, params, nullptr);
  }

 private:
  CUmodule module_ = nullptr;
  CUfunction function_ = nullptr;
};

// One piece, held as offsets so that the same list can describe both directions. Pieces of a list
// must not overlap on either side: GPU blocks run in no fixed order, while the memcpy reference
// goes through the list in sequence.
struct Copy {
  std::uint64_t size;
  std::uint64_t gpu_offset;
  std::uint64_t host_offset;
};

// The name becomes part of the GoogleTest test name, so it must be unique in the suite and hold
// only letters, digits and underscores.
struct KernelCase {
  const char* name;
  std::vector<Copy> copies;
};

std::vector<Copy> many_copies(std::size_t n) {
  // The seed is fixed and mt19937's sequence is set by the C++ standard, so each run tests the
  // same list.
  std::mt19937 rng(42);
  std::vector<Copy> copies;
  std::uint64_t gpu = 0;
  std::uint64_t host = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t size = 1 + rng() % 96;
    // From 35 the aligned branch adds 13 and lands on 48; from 48 it adds a full 16. The other
    // branch adds 0 to 15, so neighbouring pieces may touch.
    gpu += rng() % 3 == 0 ? 16 - gpu % 16 : rng() % 16;  // aligned and misaligned starts
    host += rng() % 2 == 0 ? 16 - host % 16 : rng() % 16;
    copies.push_back({size, gpu, host});
    // Moving past the piece keeps the next one from overlapping it.
    gpu += size;
    host += size;
  }
  return copies;
}

// Pieces of a launch large enough to bypass the CPU caches: 16 KiB pieces and
// a few of just over 4 KiB, at 16-byte but not always 32-byte aligned ends.
std::vector<Copy> streamed_pieces() {
  std::vector<Copy> copies;
  std::uint64_t gpu = 0;
  std::uint64_t host = 16;
  for (std::size_t i = 0; i < 24; ++i) {
    // Pieces 5, 11, 17 and 23 are the short ones; piece 5 has 4096 + 80 + 3 = 4179 bytes, so its
    // end is not 16-byte aligned.
    const std::uint64_t size = i % 6 == 5 ? 4096 + 16 * i + 3 : 16384;
    copies.push_back({size, gpu, host});
    gpu += size + 16 * (i % 3);
    host += size + 48;
    // Moves to the next multiple of 16, by a full 16 if already on one. After the first piece gpu
    // goes from 16384 to 16400, which is a multiple of 16 but not of 32.
    gpu += 16 - gpu % 16;
    host += 16 - host % 16;
  }
  return copies;
}

// GoogleTest finds this by argument-dependent lookup and prints the name rather than the bytes of
// the struct.
void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class BatchCopyTest : public ::testing::TestWithParam<KernelCase> {};

// Host-to-GPU (device-mapped pinned source) and back GPU-to-host (device-mapped
// pinned destination) give exactly what memcpy gives.
TEST_P(BatchCopyTest, AgreesWithMemcpyBothWays) {
  const std::vector<Copy>& copies = GetParam().copies;
  // The spans reach the furthest end of any piece: {4103, 3, 16} needs 4106 GPU bytes and 4119
  // host bytes. The floor of 64 keeps the allocations from being empty, which CUDA refuses.
  std::uint64_t gpu_span = 64;
  std::uint64_t host_span = 64;
  for (const Copy& c : copies) {
    gpu_span = std::max(gpu_span, c.gpu_offset + c.size);
    host_span = std::max(host_span, c.host_offset + c.size);
  }
  CurrentGpu gpu(0);
  Kernel kernel;
  OwnedStream stream;
  OwnedEvent done;
  DeviceBuffer device(gpu_span);
  DeviceBuffer scratch(std::max<std::size_t>(24, copies.size() * 24));
  void* pinned = nullptr;
  // One pinned block holds the source in its first half and the target in its second. Mapping it
  // for the device gives the kernel an address for it.
  NIMBRA_ASSERT_CU(driver().cuMemHostAlloc(&pinned, 2 * host_span, CU_MEMHOSTALLOC_DEVICEMAP));
  auto* source = static_cast<std::uint8_t*>(pinned);
  auto* target = source + host_span;
  CUdeviceptr source_view = 0;
  NIMBRA_ASSERT_CU(driver().cuMemHostGetDevicePointer_v2(&source_view, source, 0));
  // The mapping is contiguous, so the target lies at the same distance from the source in the
  // device's view as in the host's.
  const CUdeviceptr target_view = source_view + host_span;
  // As 7 is odd, the pattern takes all 256 byte values before it repeats, so a copy shifted by
  // less than 256 bytes is noticed.
  for (std::uint64_t i = 0; i < host_span; ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::memset(target, 0, host_span);
  // With both destinations zeroed and compared over their whole span, a stray write between pieces
  // fails the test as well.
  NIMBRA_ASSERT_CU(driver().cuMemsetD8_v2(device.get(), 0, gpu_span));

  std::vector<std::uint8_t> expected_gpu(gpu_span, 0);
  std::vector<std::uint8_t> expected_host(host_span, 0);
  std::vector<std::uint64_t> up;
  std::vector<std::uint64_t> down;
  for (const Copy& c : copies) {
    std::memcpy(expected_gpu.data() + c.gpu_offset, source + c.host_offset, c.size);
    up.insert(up.end(), {device.get() + c.gpu_offset, source_view + c.host_offset, c.size});
    down.insert(down.end(), {target_view + c.host_offset, device.get() + c.gpu_offset, c.size});
  }
  // A separate loop, since the way back must read the GPU contents as they are after the whole
  // upload.
  for (const Copy& c : copies) {
    std::memcpy(expected_host.data() + c.host_offset, expected_gpu.data() + c.gpu_offset, c.size);
  }

  NIMBRA_ASSERT_CU(kernel.submit(up, scratch.get(), stream.get()));
  NIMBRA_ASSERT_CU(driver().cuEventRecord(done.get(), stream.get()));
  NIMBRA_ASSERT_CU(driver().cuEventSynchronize(done.get()));
  std::vector<std::uint8_t> gpu_bytes(gpu_span);
  NIMBRA_ASSERT_CU(driver().cuMemcpyDtoH_v2(gpu_bytes.data(), device.get(), gpu_span));
  EXPECT_TRUE(gpu_bytes == expected_gpu) << "host-to-GPU copies differ from memcpy";

  // The descriptors in scratch may be overwritten now, because the wait above covered the launch
  // that read them.
  NIMBRA_ASSERT_CU(kernel.submit(down, scratch.get(), stream.get()));
  NIMBRA_ASSERT_CU(driver().cuEventRecord(done.get(), stream.get()));
  NIMBRA_ASSERT_CU(driver().cuEventSynchronize(done.get()));
  // The target is host memory, so once the event has completed it can be compared without copying
  // it back.
  EXPECT_EQ(std::memcmp(target, expected_host.data(), host_span), 0)
      << "GPU-to-host copies differ from memcpy";
  NIMBRA_ASSERT_CU(driver().cuMemFreeHost(pinned));
}

// The list of 100,000 exceeds the largest grid, so there are more descriptors than blocks. The
// zero-size piece must leave its destination untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchCopyTest,
    ::testing::Values(
        KernelCase{"Aligned100Bytes", {{100, 0, 0}}},
        KernelCase{"SourceEightPastAlignment", {{100, 0, 8}}},
        KernelCase{"DestinationMisaligned", {{4096 + 7, 3, 16}}},
        KernelCase{"TailOnlyAndEmpty", {{15, 16, 32}, {0, 64, 64}, {1, 128, 129}}},
        KernelCase{"LargeAlignedWithTail", {{(1 << 20) + 9, 0, 4096}}},
        KernelCase{"HundredThousandDescriptors", many_copies(100000)},
        KernelCase{"PiecesOfALargeLaunch", streamed_pieces()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BatchCopyLaunchTest, GridOf65535ForAHundredThousandCopiesAndSmallerGridsToo) {
  auto control = EmuControl::attach();
  ASSERT_TRUE(control);
  CurrentGpu gpu(0);
  Kernel kernel;
  OwnedStream stream;
  constexpr std::uint64_t kCopies = 100000;
  DeviceBuffer from(kCopies * 4);
  DeviceBuffer to(kCopies * 4);
  DeviceBuffer scratch(kCopies * 24);
  std::vector<std::uint32_t> values(kCopies);
  // Values start at 1, so a slot the kernel missed still holds the 0 from the memset and differs.
  std::iota(values.begin(), values.end(), 1u);
  NIMBRA_ASSERT_CU(driver().cuMemcpyHtoD_v2(from.get(), values.data(), kCopies * 4));
  std::vector<std::uint64_t> words;
  for (std::uint64_t i = 0; i < kCopies; ++i) {
    // Reversed order: descriptor i moves element i to the mirrored slot.
    words.insert(words.end(), {to.get() + (kCopies - 1 - i) * 4, from.get() + i * 4, 4});
  }
  // Grid 7 offers 7 * 256 = 1,792 threads for 100,000 descriptors; the result must not depend on
  // how many blocks share the work.
  for (unsigned int grid : {0u, 1u, 7u}) {  // 0: the backend's own grid, 65,535
    NIMBRA_ASSERT_CU(driver().cuMemsetD8_v2(to.get(), 0, kCopies * 4));
    // Tracing covers only submit, so the trace holds two entries, the upload and then the launch;
    // the memset and the synchronisation stay out of it.
    control->set_trace(true);
    NIMBRA_ASSERT_CU(kernel.submit(words, scratch.get(), stream.get(), grid));
    control->set_trace(false);
    NIMBRA_ASSERT_CU(driver().cuStreamSynchronize(stream.get()));
    const auto trace = control->take_trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_THAT(trace[1], HasSubstr(fmt::format("grid={},1,1 block=256,1,1 shared=0",
                                                grid == 0 ? 65535u : grid)));
    std::vector<std::uint32_t> result(kCopies);
    NIMBRA_ASSERT_CU(driver().cuMemcpyDtoH_v2(result.data(), to.get(), kCopies * 4));
    // Element 0 went to slot 99,999, so reversing the result must give back the original order.
    std::reverse(result.begin(), result.end());
    EXPECT_TRUE(result == values) << "grid " << grid;
  }
}

TEST(BatchCopyLaunchTest, EmptyBatchAndInvalidLaunches) {
  CurrentGpu gpu(0);
  Kernel kernel;
  OwnedStream stream;
  DeviceBuffer scratch(24);
  // Takes the n = 0 path of submit: no upload, a grid of 1 and a count of 0.
  NIMBRA_ASSERT_CU(kernel.submit({}, scratch.get(), stream.get()));
  NIMBRA_ASSERT_CU(driver().cuStreamSynchronize(stream.get()));
  const std::string name(core::transfer::kBatchCopyKernelName);
  CUmodule module = nullptr;
  CUfunction function = nullptr;
  // A module of its own, as the test needs the raw function handle and unloads the module before
  // the last launch.
  NIMBRA_ASSERT_CU(driver().cuModuleLoadData(&module, kernel_ptx().c_str()));
  NIMBRA_ASSERT_CU(driver().cuModuleGetFunction(&function, module, name.c_str()));
  EXPECT_EQ(driver().cuModuleGetFunction(&function, module, "no_such_kernel"), CUDA_ERROR_NOT_FOUND);
  CUdeviceptr desc = scratch.get();
  std::int32_t n = 0;
  void* params[] = {&desc, &n};
  // Each refused launch has a single thing wrong: here a grid of 0, next a block of 2048 where
  // CUDA GPUs allow 1024, and last a function whose module is gone.
  EXPECT_EQ(driver().cuLaunchKernel(function, 0, 1, 1, 256, 1, 1, 0, stream.get(), params, nullptr),
            CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(driver().cuLaunchKernel(function, 1, 1, 1, 2048, 1, 1, 0, stream.get(), params, nullptr),
            CUDA_ERROR_INVALID_VALUE);
  NIMBRA_ASSERT_CU(driver().cuModuleUnload(module));
  EXPECT_EQ(driver().cuLaunchKernel(function, 1, 1, 1, 256, 1, 1, 0, stream.get(), params, nullptr),
            CUDA_ERROR_INVALID_HANDLE);
}

TEST(BatchCopyLaunchTest, KernelWhoseParametersDifferIsNotRun) {
  CurrentGpu gpu(0);
  OwnedStream stream;
  // n declared 64-bit: the emulator would read the arguments wrongly, so it refuses.
  const char* ptx =
      ".version 8.0\n.target sm_80\n.address_size 64\n"
      ".visible .entry nimbo_batch_copy(\n .param .u64 p0,\n .param .u64 p1\n)\n{\n ret;\n}\n";
  CUmodule module = nullptr;
  CUfunction function = nullptr;
  // Loading and lookup both succeed; the mismatch is only reported at the launch.
  NIMBRA_ASSERT_CU(driver().cuModuleLoadData(&module, ptx));
  NIMBRA_ASSERT_CU(driver().cuModuleGetFunction(&function, module, "nimbo_batch_copy"));
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  void* params[] = {&a, &b};
  EXPECT_EQ(driver().cuLaunchKernel(function, 1, 1, 1, 256, 1, 1, 0, stream.get(), params, nullptr),
            CUDA_ERROR_NOT_SUPPORTED);
  NIMBRA_ASSERT_CU(driver().cuModuleUnload(module));
}

TEST(BatchCopyLaunchTest, PtxNewerThanTheDriverIsRefused) {
  auto control = EmuControl::attach();
  ASSERT_TRUE(control);
  CurrentGpu gpu(0);
  int driver_version = 0;
  NIMBRA_ASSERT_CU(driver().cuDriverGetVersion(&driver_version));
  // The PTX version depends on the NVRTC installed, so the expected outcome is chosen from the
  // text itself.
  const bool new_ptx = kernel_ptx().find(".version 9.") != std::string::npos;
  control->set_versions(12080, 0);  // a CUDA 12.8 driver takes PTX ISA up to 8.7
  CUmodule module = nullptr;
  const CUresult r = driver().cuModuleLoadData(&module, kernel_ptx().c_str());
  // Restored before any check, so a failing expectation cannot leave the lowered version to later
  // tests.
  control->set_versions(driver_version, 0);
  if (new_ptx) {
    EXPECT_EQ(r, CUDA_ERROR_UNSUPPORTED_PTX_VERSION);
  } else {
    EXPECT_EQ(r, CUDA_SUCCESS);
    driver().cuModuleUnload(module);
  }
}

// A host address in a descriptor is an illegal address on the GPU: the launch
// is accepted, the failure shows at the event, and it sticks to the context
// until the context is destroyed.
TEST(BatchCopyLaunchTest, HostAddressInADescriptorIsAnIllegalAddress) {
  auto control = EmuControl::attach();
  ASSERT_TRUE(control);
  // Ordinary heap memory, neither pinned nor registered, so the GPU has no mapping for it.
  std::vector<std::uint8_t> host(256, 1);
  CUdeviceptr leaked = 0;
  {
    // The inner scope ends with the release of GPU 1's primary context, which the check after it
    // depends on.
    CurrentGpu gpu(1);
    Kernel kernel;
    OwnedStream stream;
    OwnedEvent done;
    DeviceBuffer device(256);
    DeviceBuffer scratch(24);
    const std::vector<std::uint64_t> words = {
        device.get(), static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(host.data())),
        256};
    // Succeeds because the launch is only queued; the bad address is met when the kernel runs.
    NIMBRA_ASSERT_CU(kernel.submit(words, scratch.get(), stream.get()));
    // The failure may already have happened when the event is recorded; the
    // record then reports it, as a GPU's driver may.
    const CUresult recorded = driver().cuEventRecord(done.get(), stream.get());
    ASSERT_THAT(recorded, ::testing::AnyOf(CUDA_SUCCESS, CUDA_ERROR_ILLEGAL_ADDRESS));
    if (recorded == CUDA_SUCCESS) {
      EXPECT_EQ(driver().cuEventSynchronize(done.get()), CUDA_ERROR_ILLEGAL_ADDRESS);
    }
    EXPECT_THAT(control->last_detail(), HasSubstr("not memory GPU 1 can reach"));
    // An allocation has nothing to do with the bad copy, yet it fails too, as the error belongs to
    // the whole context. Nothing is allocated, so leaked needs no free.
    EXPECT_EQ(driver().cuMemAlloc_v2(&leaked, 64), CUDA_ERROR_ILLEGAL_ADDRESS) << "sticky";
    EXPECT_EQ(driver().cuStreamSynchronize(stream.get()), CUDA_ERROR_ILLEGAL_ADDRESS);
  }
  // Retaining again creates a new context only if no one else still holds the old one, hence the
  // rule that other tests leave device 1 alone.
  CurrentGpu fresh(1);  // the last release destroyed the broken context
  DeviceBuffer works(64);
  EXPECT_NE(works.get(), 0u);
}

}  // namespace
}  // namespace nimbra::emu::testing
