// Emulated asynchronous copy throughput against plain memcpy of the same bytes.
//
// Each iteration moves `total` bytes in `chunk`-sized copies twice: once with
// memcpy on this thread (the baseline), once as asynchronous driver copies on
// an emulated stream between pinned host memory and device memory, waited
// for with one event. Reported: both throughputs and their ratio
// (emulated / memcpy). Run it on the emulated platform:
//   emu/run build/bench/nimbra_emu_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/src/cuda/driver_api.h"

namespace {

using namespace nimbra::core::cuda;
using Clock = std::chrono::steady_clock;

struct Setup {
  const DriverApi& api = DriverApi::process();
  CUcontext context = nullptr;
  CUstream stream = nullptr;
  CUevent done = nullptr;
  void* pinned = nullptr;
  CUdeviceptr device = 0;
  // The baseline's other side: ordinary memory, page-aligned like the
  // emulator's buffers (a misaligned buffer would slow memcpy down through
  // 4 KiB aliasing and flatter the ratio).
  std::uint8_t* pageable = nullptr;
  bool ok = false;

  explicit Setup(std::size_t total)
      : pageable(static_cast<std::uint8_t*>(std::aligned_alloc(2 << 20, total))) {
    std::memset(pageable, 1, total);
    ok = api.cuInit(0) == CUDA_SUCCESS && api.cuDevicePrimaryCtxRetain(&context, 0) == CUDA_SUCCESS &&
         api.cuCtxSetCurrent(context) == CUDA_SUCCESS &&
         api.cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING) == CUDA_SUCCESS &&
         api.cuEventCreate(&done, CU_EVENT_DISABLE_TIMING) == CUDA_SUCCESS &&
         api.cuMemHostAlloc(&pinned, total, CU_MEMHOSTALLOC_DEVICEMAP) == CUDA_SUCCESS &&
         api.cuMemAlloc_v2(&device, total) == CUDA_SUCCESS;
    if (ok) std::memset(pinned, 2, total);
  }
  ~Setup() {
    if (device != 0) api.cuMemFree_v2(device);
    if (pinned != nullptr) api.cuMemFreeHost(pinned);
    if (done != nullptr) api.cuEventDestroy_v2(done);
    if (stream != nullptr) api.cuStreamDestroy_v2(stream);
    if (context != nullptr) api.cuDevicePrimaryCtxRelease_v2(0);
    std::free(pageable);
  }
};

enum Direction : int { kHostToDevice = 0, kDeviceToHost = 1 };

// Args: chunk bytes, total bytes, direction.
void BM_AsyncCopyVsMemcpy(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const auto total = static_cast<std::size_t>(state.range(1));
  const auto direction = static_cast<Direction>(state.range(2));
  Setup s(total);
  if (!s.ok) {
    state.SkipWithError("no emulated GPU: run under emu/run");
    return;
  }
  auto* pinned = static_cast<std::uint8_t*>(s.pinned);
  auto emulated_pass = [&] {
    for (std::size_t off = 0; off < total; off += chunk) {
      const CUresult r =
          direction == kHostToDevice
              ? s.api.cuMemcpyHtoDAsync_v2(s.device + off, pinned + off, chunk, s.stream)
              : s.api.cuMemcpyDtoHAsync_v2(pinned + off, s.device + off, chunk, s.stream);
      if (r != CUDA_SUCCESS) return false;
    }
    return s.api.cuEventRecord(s.done, s.stream) == CUDA_SUCCESS &&
           s.api.cuEventSynchronize(s.done) == CUDA_SUCCESS;
  };
  auto memcpy_pass = [&] {
    for (std::size_t off = 0; off < total; off += chunk) {
      if (direction == kHostToDevice) {
        std::memcpy(s.pageable + off, pinned + off, chunk);
      } else {
        std::memcpy(pinned + off, s.pageable + off, chunk);
      }
    }
    benchmark::ClobberMemory();
  };
  // Warm both paths (page faults, thread start) before timing.
  memcpy_pass();
  if (!emulated_pass()) {
    state.SkipWithError("emulated copy failed");
    return;
  }
  double memcpy_seconds = 0;
  double emulated_seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    memcpy_pass();
    auto t1 = Clock::now();
    if (!emulated_pass()) {
      state.SkipWithError("emulated copy failed");
      return;
    }
    auto t2 = Clock::now();
    memcpy_seconds += std::chrono::duration<double>(t1 - t0).count();
    const double emulated = std::chrono::duration<double>(t2 - t1).count();
    emulated_seconds += emulated;
    state.SetIterationTime(emulated);
  }
  const double bytes = static_cast<double>(total) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["memcpy_GBps"] = bytes / memcpy_seconds / 1e9;
  state.counters["emu_GBps"] = bytes / emulated_seconds / 1e9;
  state.counters["ratio"] = memcpy_seconds / emulated_seconds;
}

// The cost of one emulated asynchronous copy call beyond its bytes: 4096
// copies of 64 bytes queued, then one event waited for.
void BM_AsyncCopyCallOverhead(benchmark::State& state) {
  constexpr std::size_t kCopies = 4096;
  constexpr std::size_t kBytes = 64;
  Setup s(kCopies * kBytes);
  if (!s.ok) {
    state.SkipWithError("no emulated GPU: run under emu/run");
    return;
  }
  auto* pinned = static_cast<std::uint8_t*>(s.pinned);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kCopies; ++i) {
      if (s.api.cuMemcpyHtoDAsync_v2(s.device + i * kBytes, pinned + i * kBytes, kBytes,
                                     s.stream) != CUDA_SUCCESS) {
        state.SkipWithError("emulated copy failed");
        return;
      }
    }
    s.api.cuEventRecord(s.done, s.stream);
    s.api.cuEventSynchronize(s.done);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["ns_per_copy"] =
      seconds * 1e9 / static_cast<double>(state.iterations() * kCopies);
}
BENCHMARK(BM_AsyncCopyCallOverhead)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kKiB = 1 << 10;

BENCHMARK(BM_AsyncCopyVsMemcpy)
    ->ArgNames({"chunk", "total", "d2h"})
    ->Args({2 * kMiB, 64 * kMiB, kHostToDevice})
    ->Args({16 * kKiB, 64 * kMiB, kHostToDevice})
    ->Args({2 * kMiB, 64 * kMiB, kDeviceToHost})
    ->Args({16 * kKiB, 64 * kMiB, kDeviceToHost})
    // Cache-resident: per-copy overhead dominates.
    ->Args({16 * kKiB, 1 * kMiB, kHostToDevice})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
