/*
 * Drives both PinnedMemory allocation paths against a scripted CUDA table, then checks the meminfo
 * reader and the pre-touch planner as plain functions. The fixture clears the fake's static
 * results and counters before each of its tests and hands over the table; a test scripts return
 * codes, allocates, lets the region go and reads the counters. The mmap path works on real
 * mappings, so whether a region was undone is asked of the kernel, not of the fake.
 */
#include "core/src/pinned_mem/pinned_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace nimbra::core {
namespace {

using cuda::cudaError_t;
using common::numa::NumaNode;

// A CUDA runtime whose calls are scripted per test: host memory is "mapped"
// by adding a fixed offset, and each call can be made to fail.
struct FakeRuntime {
  // Far from zero so that a host address returned in place of a device address fails the
  // comparison.
  static constexpr std::uintptr_t kDeviceOffset = 1ull << 44;
  // The lambdas in api() capture nothing, so the results they return and the counters they raise
  // have to be static; that is also why every fixture test needs reset() first.
  static inline cudaError_t register_rc, device_ptr_rc, host_alloc_rc, unregister_rc, free_rc;
  static inline bool null_device = false;
  static inline int unregisters = 0, frees = 0;
  static inline void* last_registered = nullptr;

  static void reset() {
    register_rc = device_ptr_rc = host_alloc_rc = unregister_rc = free_rc = cuda::cudaSuccess;
    unregisters = frees = 0;
    last_registered = nullptr;
  }
  static cuda::RuntimeApi api() {
    cuda::RuntimeApi api{};
    api.cudaHostRegister = [](void* p, std::size_t, unsigned) {
      // Recorded before the scripted code is returned, so a test whose registration fails can
      // still learn which address was mapped.
      last_registered = p;
      return register_rc;
    };
    api.cudaHostUnregister = [](void*) {
      ++unregisters;
      return unregister_rc;
    };
    api.cudaHostGetDevicePointer = [](void** d, void* h, unsigned) {
      *d = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(h) + kDeviceOffset);
      return device_ptr_rc;
    };
    // A scripted failure returns before *p is written. Otherwise the size is rounded up to whole
    // 4096-byte blocks, because aligned_alloc may demand a multiple of the alignment: 5000 gives
    // (5000 + 4095) / 4096 = 2 blocks, 8192 bytes.
    api.cudaHostAlloc = [](void** p, std::size_t n, unsigned) {
      if (host_alloc_rc != cuda::cudaSuccess) return host_alloc_rc;
      *p = std::aligned_alloc(4096, (n + 4095) / 4096 * 4096);
      return cuda::cudaSuccess;
    };
    api.cudaFreeHost = [](void* p) {
      ++frees;
      std::free(p);
      return free_rc;
    };
    return api;
  }
};

// mincore fails when the page is not mapped, so only its return code matters and the residency
// byte is ignored. The address must be page-aligned, or the call fails for that reason and reads
// as unmapped.
bool is_mapped(void* p) {
  unsigned char vec;
  return ::mincore(p, 1, &vec) == 0;
}

class PinnedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeRuntime::reset(); }
  cuda::RuntimeApi api_ = FakeRuntime::api();
};

TEST_F(PinnedMemoryTest, ZeroSizeFailsOnBothPaths) {
  auto a = PinnedMemory::allocate_mmap_register(api_, 0, PinnedMemoryKind::kMmap, NumaNode::UNKNOWN);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().debug_text(), "ZeroSize");
  auto b = PinnedMemory::allocate_cuda_host_alloc(api_, 0);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().debug_text(), "ZeroSize");
}

TEST_F(PinnedMemoryTest, MmapRegionIsTouchedRegisteredAndReleased) {
  constexpr std::uint64_t kSize = 3ull << 20;  // regular pages: not rounded
  // Kept outside the inner scope so the address can still be probed after the region's owner is
  // gone.
  void* host = nullptr;
  {
    auto r = PinnedMemory::allocate_mmap_register(api_, kSize, PinnedMemoryKind::kMmap,
                                                  NumaNode(0));
    ASSERT_TRUE(r.has_value()) << r.error().debug_text();
    host = (*r)->host_ptr();
    EXPECT_EQ((*r)->size(), kSize);
    EXPECT_EQ((*r)->device_ptr(), reinterpret_cast<std::uintptr_t>(host) + FakeRuntime::kDeviceOffset);
    EXPECT_EQ(FakeRuntime::last_registered, host);
    // Reading the last byte shows that the mapping covers the full length and that its pages start
    // as zeros.
    EXPECT_EQ(static_cast<unsigned char>((*r)->host_ptr()[kSize - 1]), 0);
  }
  EXPECT_EQ(FakeRuntime::unregisters, 1);
  EXPECT_FALSE(is_mapped(host));
}

TEST_F(PinnedMemoryTest, FailedRegistrationUndoesTheMapping) {
  FakeRuntime::register_rc = cuda::cudaErrorMemoryAllocation;
  auto r = PinnedMemory::allocate_mmap_register(api_, 1 << 20, PinnedMemoryKind::kMmap,
                                                NumaNode::UNKNOWN);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug_text(), "CudaRegisterFailed(cudaErrorMemoryAllocation)");
  EXPECT_FALSE(is_mapped(FakeRuntime::last_registered));
  // Registration never succeeded, so undoing it must not call cudaHostUnregister; only the mapping
  // is taken back.
  EXPECT_EQ(FakeRuntime::unregisters, 0);
}

TEST_F(PinnedMemoryTest, FailedDevicePointerUndoesEverything) {
  FakeRuntime::device_ptr_rc = cuda::cudaErrorInvalidValue;
  auto r = PinnedMemory::allocate_mmap_register(api_, 1 << 20, PinnedMemoryKind::kMmap,
                                                NumaNode::UNKNOWN);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug_text(), "CudaGetDevicePointerFailed(cudaErrorInvalidValue)");
  // Here registration did succeed before the device address lookup failed, so the cleanup owes
  // exactly one unregister as well as the unmap.
  EXPECT_EQ(FakeRuntime::unregisters, 1);
  EXPECT_FALSE(is_mapped(FakeRuntime::last_registered));

  // device_ptr_rc is still set, so the second path fails at the same step, after its allocation,
  // and has to hand the memory back through cudaFreeHost.
  auto h = PinnedMemory::allocate_cuda_host_alloc(api_, 1 << 20);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().debug_text(), "CudaGetDevicePointerFailed(cudaErrorInvalidValue)");
  EXPECT_EQ(FakeRuntime::frees, 1);
}

TEST_F(PinnedMemoryTest, CudaHostAllocPath) {
  FakeRuntime::host_alloc_rc = cuda::cudaErrorMemoryAllocation;
  auto bad = PinnedMemory::allocate_cuda_host_alloc(api_, 4096);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().debug_text(), "CudaAllocFailed(cudaErrorMemoryAllocation)");
  FakeRuntime::host_alloc_rc = cuda::cudaSuccess;
  {
    auto ok = PinnedMemory::allocate_cuda_host_alloc(api_, 5000);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)->size(), 5000u);
    EXPECT_EQ((*ok)->kind(), PinnedMemoryKind::kCudaHostAlloc);
  }
  // One free for the successful region and none for the failed attempt above, which had nothing to
  // release.
  EXPECT_EQ(FakeRuntime::frees, 1);
  EXPECT_EQ(FakeRuntime::unregisters, 0);
}

TEST_F(PinnedMemoryTest, ReleaseFailuresArePrintedExceptWhileUnloading) {
  struct Case {
    cudaError_t rc;
    std::string expected;
  } cases[] = {
      {cuda::cudaErrorInvalidValue, "Warning: cudaHostUnregister failed: cudaErrorInvalidValue\n"},
      {cuda::cudaErrorCudartUnloading, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto r = PinnedMemory::allocate_mmap_register(api_, 4096, PinnedMemoryKind::kMmap,
                                                  NumaNode::UNKNOWN);
    ASSERT_TRUE(r.has_value());
    // Scripted only after the allocation, and the capture starts just before reset(), so the
    // captured text is what destroying the region prints.
    FakeRuntime::unregister_rc = c.rc;
    ::testing::internal::CaptureStderr();
    r->reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    FakeRuntime::unregister_rc = cuda::cudaSuccess;
  }
}

// Each text is written to a temporary file and parsed from there. The first row gives 2048 * 1024
// = 2097152 bytes; the second shows that a leading plus sign and a trailing carriage return are
// accepted.
TEST(HugePageSize, ReadFromMeminfo) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"MemTotal: 100 kB\nHugepagesize:    2048 kB\n", 2048 * 1024},
      {"Hugepagesize: +1048576 kB\r\n", 1048576ull * 1024},
      {"MemTotal: 100 kB\n", std::nullopt},
      {"Hugepagesize: 2048 MB\nHugepagesize: 4 kB\n", 4096},  // a bad unit is skipped
      {"Hugepagesize: x kB\nHugepagesize: 4 kB\n", std::nullopt},  // a bad number stops
  };
  const auto path = std::filesystem::temp_directory_path() / "nimbra_meminfo_test";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << c.text;
    EXPECT_EQ(read_hugepage_size_from_proc(path), c.expected) << c.text;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(read_hugepage_size_from_proc("/nonexistent/meminfo"), std::nullopt);
}

// Threads are the smaller of the started GiB and the CPU count, and the chunk is the size divided
// by threads, rounded up. For 10 GiB on 4 CPUs that is 4 threads of 2.5 GiB; one byte over 1 GiB
// on 2 CPUs starts a second GiB, so 2 threads of 536870913 bytes.
TEST(PreTouch, OneThreadPerStartedGibUpToTheCpuCount) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    std::uint64_t size, cpus, threads, chunk;
  } cases[] = {
      {10 * kGiB, 4, 4, (10 * kGiB + 3) / 4},
      {100ull << 20, 8, 1, 100ull << 20},
      {kGiB + 1, 2, 2, (kGiB + 2) / 2},
      {kGiB + 1, 1, 1, kGiB + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    const auto plan = plan_pre_touch(c.size, c.cpus);
    EXPECT_EQ(plan.threads, c.threads) << c.size;
    EXPECT_EQ(plan.chunk, c.chunk) << c.size;
  }
}

}  // namespace
}  // namespace nimbra::core
