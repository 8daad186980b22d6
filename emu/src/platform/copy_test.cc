// Copies on the emulated platform, driven through the server's loader:
// pinned device-mapped memory, streams, events, and the refusals a GPU gives.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/cuda/runtime_api.h"
#include "emu/src/platform/gpu_for_test.h"

namespace nimbra::emu::testing {
namespace {

using ::testing::HasSubstr;

const RuntimeApi& runtime() { return RuntimeApi::process(); }

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  // The sum wraps at 256. Seed 7 gives 7, 38, 69 and so on; since 31 is odd, all 256 values appear
  // before the pattern repeats, so a copy shifted by a few bytes does not compare equal.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

// Anonymous pages that the test registers as pinned memory itself.
class Pages {
 public:
  explicit Pages(std::size_t bytes) : bytes_(bytes) {
    // mmap returns whole pages at a page boundary, filled with zeros, which gives the tests exact
    // page ranges to register.
    p_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~Pages() { munmap(p_, bytes_); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  std::uint8_t* get() const { return static_cast<std::uint8_t*>(p_); }

 private:
  std::size_t bytes_;
  void* p_;
};

// Sends one buffer to the device on one stream and back on another, with only an event ordering
// the two. It also mixes memory pinned through the runtime with memory registered through the
// driver, so both must be known to the same platform.
TEST(EmuCopyTest, MappedPinnedMemoryToDeviceAndBackOnTwoStreams) {
  constexpr std::size_t kBytes = 1 << 20;
  CurrentGpu gpu(0);

  // Pinned memory from the runtime, mapped for the device.
  void* pinned = nullptr;
  ASSERT_EQ(runtime().cudaHostAlloc(&pinned, kBytes, cudaHostAllocMapped), cudaSuccess);
  // 4096 is the page size assumed throughout these tests.
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(pinned) % 4096, 0u);
  void* mapped = nullptr;
  ASSERT_EQ(runtime().cudaHostGetDevicePointer(&mapped, pinned, 0), cudaSuccess);
  EXPECT_NE(mapped, pinned) << "the device view of pinned memory must not be its host address";

  // A second pinned buffer registered by the driver, for the way back.
  Pages back(kBytes);
  NIMBRA_ASSERT_CU(driver().cuMemHostRegister_v2(back.get(), kBytes, CU_MEMHOSTREGISTER_DEVICEMAP));

  const auto source = pattern(kBytes, 7);
  std::memcpy(pinned, source.data(), kBytes);
  DeviceBuffer device(kBytes);
  OwnedStream up;
  OwnedStream down;
  OwnedEvent uploaded;
  OwnedEvent downloaded;

  NIMBRA_ASSERT_CU(driver().cuMemcpyHtoDAsync_v2(device.get(), pinned, kBytes, up.get()));
  NIMBRA_ASSERT_CU(driver().cuEventRecord(uploaded.get(), up.get()));
  // Makes the second stream wait, not this thread. Without it the download could read the device
  // buffer before the upload has filled it.
  NIMBRA_ASSERT_CU(driver().cuStreamWaitEvent(down.get(), uploaded.get(), 0));
  NIMBRA_ASSERT_CU(driver().cuMemcpyDtoHAsync_v2(back.get(), device.get(), kBytes, down.get()));
  NIMBRA_ASSERT_CU(driver().cuEventRecord(downloaded.get(), down.get()));
  // The only point where the host blocks. `back` must not be compared earlier, because the copy
  // into pinned memory runs asynchronously.
  NIMBRA_ASSERT_CU(driver().cuEventSynchronize(downloaded.get()));
  EXPECT_EQ(driver().cuEventQuery(downloaded.get()), CUDA_SUCCESS);
  // The download waited for this event, so it must be complete as well, although the host never
  // waited for it directly.
  EXPECT_EQ(driver().cuEventQuery(uploaded.get()), CUDA_SUCCESS);
  EXPECT_EQ(std::memcmp(back.get(), source.data(), kBytes), 0);

  // The device view reads the same bytes as the host view.
  std::vector<std::uint8_t> through_view(4096);
  // Reads the second page through the device view, so an offset added to the view's address must
  // land on the same offset of the host buffer.
  NIMBRA_ASSERT_CU(driver().cuMemcpyDtoH_v2(through_view.data(),
                                            reinterpret_cast<CUdeviceptr>(mapped) + 4096, 4096));
  EXPECT_EQ(std::memcmp(through_view.data(), source.data() + 4096, 4096), 0);

  NIMBRA_ASSERT_CU(driver().cuMemHostUnregister(back.get()));
  ASSERT_EQ(runtime().cudaFreeHost(pinned), cudaSuccess);
}

// Large copies take the copy engine's cache-bypassing path: every byte must
// still arrive, whatever the sizes and alignments of the two ends.
TEST(EmuCopyTest, LargeCopiesKeepEveryByteAtAnyAlignment) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t host_offset;
    std::size_t device_offset;
  };
  // The first two cases sit on both sides of the threshold: 262143 and 262144 bytes. The others
  // combine offsets and odd lengths so that the start, the middle and the tail of a copy are each
  // exercised with different alignments.
  const Case cases[] = {
      {"just under the streaming size", (256 << 10) - 1, 0, 0},
      {"exactly the streaming size", 256 << 10, 0, 0},
      {"odd size, odd host offset", (1 << 20) + 13, 1, 0},
      {"misaligned on both ends", (3 << 20) + 5, 15, 33},
      {"tail shorter than one step", (2 << 20) + 63, 8, 16},
      {"whole four-page runs, then part of one", (256 << 10) + 3 * 4096 + 100, 0, 17},
      {"one byte short of 32-byte alignment", (1 << 20) + 4096, 31, 1},
  };
  // Must exceed the largest size plus offset. That is 3145733 bytes at device offset 33, ending at
  // 3145766 of 4194304, which also leaves room for the check of the byte after the copy.
  constexpr std::size_t kSpace = 4 << 20;
  CurrentGpu gpu(0);
  void* pinned = nullptr;
  NIMBRA_ASSERT_CU(driver().cuMemHostAlloc(&pinned, kSpace, CU_MEMHOSTALLOC_DEVICEMAP));
  auto* host = static_cast<std::uint8_t*>(pinned);
  DeviceBuffer device(kSpace);
  OwnedStream stream;
  OwnedEvent done;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed is the low byte of the size, for example 255 for 262143 and 0 for 262144. It
    // differs from each case to the next, so bytes left on the device by the previous case do not
    // match.
    const auto source = pattern(c.bytes, static_cast<std::uint8_t>(c.bytes));
    std::memcpy(host + c.host_offset, source.data(), c.bytes);
    const CUdeviceptr at = device.get() + c.device_offset;
    NIMBRA_ASSERT_CU(driver().cuMemcpyHtoDAsync_v2(at, host + c.host_offset, c.bytes, stream.get()));
    NIMBRA_ASSERT_CU(driver().cuEventRecord(done.get(), stream.get()));
    // The upload must be finished before the host buffer is cleared below, because a pinned source
    // is read when the stream gets to it.
    NIMBRA_ASSERT_CU(driver().cuEventSynchronize(done.get()));
    // Clears the whole buffer, not just the copied range. The comparison can then succeed only
    // with bytes that came back from the device, and the byte after the range is known to be zero.
    std::memset(host, 0, kSpace);
    NIMBRA_ASSERT_CU(driver().cuMemcpyDtoHAsync_v2(host + c.host_offset, at, c.bytes, stream.get()));
    NIMBRA_ASSERT_CU(driver().cuEventRecord(done.get(), stream.get()));
    NIMBRA_ASSERT_CU(driver().cuEventSynchronize(done.get()));
    EXPECT_EQ(std::memcmp(host + c.host_offset, source.data(), c.bytes), 0);
    EXPECT_EQ(host[c.host_offset + c.bytes], 0) << "a byte past the copy was written";
    // The synchronous form takes the same path.
    std::vector<std::uint8_t> back(c.bytes);
    NIMBRA_ASSERT_CU(driver().cuMemcpyDtoH_v2(back.data(), at, c.bytes));
    EXPECT_EQ(back, source);
  }
  NIMBRA_ASSERT_CU(driver().cuMemFreeHost(pinned));
}

// Overwrites one small device buffer many times on a single stream and reads it back on the same
// stream, so any reordering would show up as an older value.
TEST(EmuCopyTest, StreamRunsItsWorkInOrder) {
  CurrentGpu gpu(0);
  void* pinned = nullptr;
  NIMBRA_ASSERT_CU(driver().cuMemHostAlloc(&pinned, 256 * 64, CU_MEMHOSTALLOC_DEVICEMAP));
  auto* values = static_cast<std::uint8_t*>(pinned);
  DeviceBuffer device(64);
  OwnedStream stream;
  // 256 copies into the same 64 bytes: the last one queued must win.
  for (int i = 0; i < 256; ++i) {
    // Each copy gets its own 64-byte slot. The source is pinned and read later, so reusing one
    // slot would change data that a queued copy has yet to read.
    std::memset(values + i * 64, i, 64);
    NIMBRA_ASSERT_CU(driver().cuMemcpyHtoDAsync_v2(device.get(), values + i * 64, 64, stream.get()));
  }
  std::uint8_t result[64] = {};
  // Queued on the same stream, so it runs behind all 256 uploads and needs no event.
  NIMBRA_ASSERT_CU(driver().cuMemcpyDtoHAsync_v2(result, device.get(), 64, stream.get()));
  // `result` is pageable: the copy has completed when the call returns.
  EXPECT_THAT(std::vector<std::uint8_t>(result, result + 64), ::testing::Each(255));
  NIMBRA_ASSERT_CU(driver().cuMemFreeHost(pinned));
}

// Covers the promise that lets a caller reuse pageable memory at once: the data must have been
// taken by the time the asynchronous call returns.
TEST(EmuCopyTest, PageableSourceIsStagedBeforeTheCallReturns) {
  CurrentGpu gpu(0);
  DeviceBuffer device(4096);
  OwnedStream stream;
  std::vector<std::uint8_t> host = pattern(4096, 1);
  // Keeps the expected bytes, since `host` itself is wiped while the copy may still be queued.
  const std::vector<std::uint8_t> original = host;
  NIMBRA_ASSERT_CU(driver().cuMemcpyHtoDAsync_v2(device.get(), host.data(), 4096, stream.get()));
  std::fill(host.begin(), host.end(), 0);  // allowed at once for pageable memory
  // The synchronous read below does not name the stream, so the upload is waited for first.
  NIMBRA_ASSERT_CU(driver().cuStreamSynchronize(stream.get()));
  std::vector<std::uint8_t> check(4096);
  NIMBRA_ASSERT_CU(driver().cuMemcpyDtoH_v2(check.data(), device.get(), 4096));
  EXPECT_EQ(check, original);
}

// A host pointer where a device address belongs fails as on a GPU.
TEST(EmuCopyTest, HostPointerIsRefusedWhereADeviceAddressBelongs) {
  CurrentGpu gpu(0);
  // The refusal's text is available only through the emulator's controls, so this test cannot run
  // against a real driver.
  auto control = EmuControl::attach();
  ASSERT_TRUE(control);
  void* pinned = nullptr;
  NIMBRA_ASSERT_CU(driver().cuMemHostAlloc(&pinned, 4096, CU_MEMHOSTALLOC_DEVICEMAP));
  CUdeviceptr mapped = 0;
  NIMBRA_ASSERT_CU(driver().cuMemHostGetDevicePointer_v2(&mapped, pinned, 0));
  DeviceBuffer device(4096);
  OwnedStream stream;
  // The plain host address as a number. The pinned buffer does have a device view, `mapped`, but
  // the two addresses are not interchangeable in either direction.
  const auto host_as_device = static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(pinned));
  std::vector<std::uint8_t> pageable(4096);

  struct Case {
    const char* what;
    CUresult result;
  };
  // The calls run while this array is being initialised, in the order written, and the loop below
  // only checks the stored results. The last case starts at offset 4000 and asks for 200 bytes,
  // ending at 4200 in an allocation of 4096.
  const Case cases[] = {
      {"H2D into a host address",
       driver().cuMemcpyHtoDAsync_v2(host_as_device, pageable.data(), 64, stream.get())},
      {"D2H from a host address",
       driver().cuMemcpyDtoHAsync_v2(pageable.data(), host_as_device, 64, stream.get())},
      {"synchronous H2D into a host address",
       driver().cuMemcpyHtoD_v2(host_as_device, pageable.data(), 64)},
      {"memset of a host address", driver().cuMemsetD8Async(host_as_device, 0, 64, stream.get())},
      {"free of a host address", driver().cuMemFree_v2(host_as_device)},
      {"device view used as the host side",
       driver().cuMemcpyHtoDAsync_v2(device.get(), reinterpret_cast<void*>(mapped), 64,
                                     stream.get())},
      {"copy past the end of an allocation",
       driver().cuMemcpyHtoDAsync_v2(device.get() + 4000, pinned, 200, stream.get())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, CUDA_ERROR_INVALID_VALUE) << c.what;
  }

  // Repeats the refusal directly before the text is read, because last_detail() describes this
  // thread's latest failed call. Here the source is pinned, so only the destination can be at
  // fault.
  EXPECT_EQ(driver().cuMemcpyHtoDAsync_v2(host_as_device, pinned, 64, stream.get()),
            CUDA_ERROR_INVALID_VALUE);
  EXPECT_THAT(control->last_detail(), HasSubstr("it is not a device address"));
  NIMBRA_ASSERT_CU(driver().cuStreamSynchronize(stream.get()));  // nothing was queued
  NIMBRA_ASSERT_CU(driver().cuMemFreeHost(pinned));
}

// Checks three refusals: no current context, a handle already destroyed, and a stream that belongs
// to another context.
TEST(EmuCopyTest, CallsNeedACurrentContextAndLiveHandles) {
  // Initialises first, so that the failure on the new thread is due to the missing context and not
  // to an uninitialised driver.
  ASSERT_EQ(driver().cuInit(0), CUDA_SUCCESS);
  CUstream stream = nullptr;
  // The current context belongs to a thread, so a fresh thread starts with none.
  std::thread([&] {
    EXPECT_EQ(driver().cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), CUDA_ERROR_INVALID_CONTEXT);
  }).join();

  CurrentGpu gpu(0);
  NIMBRA_ASSERT_CU(driver().cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  NIMBRA_ASSERT_CU(driver().cuStreamDestroy_v2(stream));
  // The stale handle value must be recognised and refused, for use as well as for a second
  // destroy.
  EXPECT_EQ(driver().cuStreamSynchronize(stream), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(driver().cuStreamDestroy_v2(stream), CUDA_ERROR_INVALID_HANDLE);

  // A stream of another device's context is not usable from this one.
  CUcontext held = nullptr;  // keeps device 1's context alive after the thread ends
  // Without this extra reference, the context and its stream would go away when `second` ends, and
  // the copy below would meet a dead handle instead of a foreign one.
  NIMBRA_ASSERT_CU(driver().cuDevicePrimaryCtxRetain(&held, 1));
  CUstream other = nullptr;
  std::thread([&] {
    CurrentGpu second(1);
    EXPECT_EQ(driver().cuStreamCreate(&other, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  }).join();
  DeviceBuffer mine(64);
  std::uint8_t bytes[64] = {};
  EXPECT_EQ(driver().cuMemcpyHtoDAsync_v2(mine.get(), bytes, 64, other), CUDA_ERROR_INVALID_CONTEXT);
  // Destroying the stream works although device 0's context is current; only using it for a copy
  // is refused.
  NIMBRA_ASSERT_CU(driver().cuStreamDestroy_v2(other));
  // Balances the retain above. A reference left behind would keep device 1's context alive for the
  // rest of the process.
  NIMBRA_ASSERT_CU(driver().cuDevicePrimaryCtxRelease_v2(1));
}

TEST(EmuCopyTest, PinnedRangesCannotOverlap) {
  CurrentGpu gpu(0);
  Pages pages(3 * 4096);
  NIMBRA_ASSERT_CU(driver().cuMemHostRegister_v2(pages.get(), 2 * 4096, CU_MEMHOSTREGISTER_DEVICEMAP));
  // The first registration covers pages 0 and 1, this one pages 1 and 2. Sharing page 1 is enough
  // for the whole call to be refused.
  EXPECT_EQ(driver().cuMemHostRegister_v2(pages.get() + 4096, 2 * 4096, 0),
            CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED);
  // Only the start address of a registration ends it; an address inside the range is not accepted.
  EXPECT_EQ(driver().cuMemHostUnregister(pages.get() + 4096), CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED);
  NIMBRA_ASSERT_CU(driver().cuMemHostUnregister(pages.get()));
  // Without the device-map flag there is no device view.
  NIMBRA_ASSERT_CU(driver().cuMemHostRegister_v2(pages.get(), 4096, 0));
  CUdeviceptr view = 0;
  EXPECT_EQ(driver().cuMemHostGetDevicePointer_v2(&view, pages.get(), 0), CUDA_ERROR_INVALID_VALUE);
  NIMBRA_ASSERT_CU(driver().cuMemHostUnregister(pages.get()));
}

// Relies on `gpu` holding the last reference to device 1's primary context. A reference leaked by
// another test in the same process would keep the context alive and make this one fail.
TEST(EmuCopyTest, ReleasingTheLastReferenceDestroysTheContext) {
  ASSERT_EQ(driver().cuInit(0), CUDA_SUCCESS);
  CUdeviceptr stale = 0;
  CUcontext old_context = nullptr;
  {
    // The inner scope ends the only reference, while the handle and the allocation's address are
    // kept on purpose to be tried afterwards.
    CurrentGpu gpu(1);
    old_context = gpu.context();
    NIMBRA_ASSERT_CU(driver().cuMemAlloc_v2(&stale, 4096));
  }
  EXPECT_EQ(driver().cuCtxSetCurrent(old_context), CUDA_ERROR_CONTEXT_IS_DESTROYED);
  CurrentGpu fresh(1);
  // The new context must have a different handle, or stale copies of the old one would silently
  // refer to the new context.
  EXPECT_NE(fresh.context(), old_context);
  EXPECT_EQ(driver().cuMemFree_v2(stale), CUDA_ERROR_INVALID_VALUE) << "allocations die with it";
}

TEST(EmuCopyTest, StreamOrderedAllocationRunsInStreamOrder) {
  CurrentGpu gpu(0);
  int pools = 0;
  // Stream-ordered allocation belongs to the memory pool feature, so its support is confirmed
  // before it is used.
  NIMBRA_ASSERT_CU(driver().cuDeviceGetAttribute(&pools, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, 0));
  ASSERT_EQ(pools, 1);
  OwnedStream stream;
  CUdeviceptr scratch = 0;
  NIMBRA_ASSERT_CU(driver().cuMemAllocAsync(&scratch, 1024, stream.get()));
  // The address can be used in later work on the same stream without waiting for the allocation.
  NIMBRA_ASSERT_CU(driver().cuMemsetD8Async(scratch, 0, 1024, stream.get()));
  // Starts as ones, so the zeros checked below must have come from the device.
  std::vector<std::uint8_t> zeros(1024, 1);
  NIMBRA_ASSERT_CU(driver().cuMemcpyDtoHAsync_v2(zeros.data(), scratch, 1024, stream.get()));
  EXPECT_THAT(zeros, ::testing::Each(0));
  NIMBRA_ASSERT_CU(driver().cuMemFreeAsync(scratch, stream.get()));
  // The free is queued like other work. Only after this wait is it certain to have run, which
  // makes the second free below a reliable failure.
  NIMBRA_ASSERT_CU(driver().cuStreamSynchronize(stream.get()));
  EXPECT_EQ(driver().cuMemFree_v2(scratch), CUDA_ERROR_INVALID_VALUE);
}

// Many threads, each with its own stream, and allocations coming and going:
// the emulator's own locking (run this under ThreadSanitizer).
TEST(EmuCopyTest, ConcurrentStreamsOnOneDevice) {
  constexpr int kThreads = 4;
  constexpr std::size_t kBytes = 64 * 1024;
  ASSERT_EQ(driver().cuInit(0), CUDA_SUCCESS);
  std::vector<std::thread> threads;
  // One counter per thread, each written only by its own thread, so no lock is needed. The threads
  // count failures because a fatal assertion would leave only the lambda, not the test.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      CurrentGpu gpu(0);
      OwnedStream stream;
      OwnedEvent done;
      void* pinned = nullptr;
      if (driver().cuMemHostAlloc(&pinned, 2 * kBytes, CU_MEMHOSTALLOC_DEVICEMAP) != CUDA_SUCCESS) {
        ++failures[t];
        return;
      }
      // One pinned block serves both directions: the first half is the source, the second half
      // receives the result.
      auto* up = static_cast<std::uint8_t*>(pinned);
      auto* down = up + kBytes;
      for (int round = 0; round < 20; ++round) {
        // A new allocation every round makes the threads allocate and free while the others copy.
        // The event wait below finishes the round's copies before this buffer is destroyed.
        DeviceBuffer device(kBytes);
        // The values run from 0 to 79 and are unique to a thread and round: thread 3 in round 19
        // writes 79. Data from another thread or an earlier round would therefore be noticed.
        std::memset(up, t * 20 + round, kBytes);
        failures[t] += driver().cuMemcpyHtoDAsync_v2(device.get(), up, kBytes, stream.get()) != CUDA_SUCCESS;
        failures[t] += driver().cuMemcpyDtoHAsync_v2(down, device.get(), kBytes, stream.get()) != CUDA_SUCCESS;
        failures[t] += driver().cuEventRecord(done.get(), stream.get()) != CUDA_SUCCESS;
        failures[t] += driver().cuEventSynchronize(done.get()) != CUDA_SUCCESS;
        failures[t] += std::memcmp(up, down, kBytes) != 0;
      }
      driver().cuMemFreeHost(pinned);
    });
  }
  // Joining first makes the counters safe to read from this thread.
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(failures, ::testing::Each(0));
}

}  // namespace
}  // namespace nimbra::emu::testing
