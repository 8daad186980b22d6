// GPU worker pool throughput and per-task overhead, on whatever CUDA driver
// the process finds (the emulated platform: run through emu/run, or with its
// library directory first on LD_LIBRARY_PATH).
//
// BM_PoolTransfer: one load (host to GPU) or save (GPU to host) task per
// iteration through a GpuWorkerPool, with each backend, for two block shapes:
// one layer of 2 MiB blocks, and 32 layers of 16 KiB blocks (2,048 copies per
// task); GPU block ids run backwards, so no copies merge. Each iteration also
// copies the same bytes, in chunks of the same size, with plain memcpy
// between two host buffers; `vs_memcpy` is the pool's throughput over
// memcpy's, both measured in the same run.
//
// BM_TaskRoundTrip: a task without copies (queue, event record and wait,
// completion), beside a bare round trip to a plain thread over the same kind
// of channels; `vs_bare` is task time over bare round-trip time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/src/runtime/mpsc.h"
#include "common/src/runtime/oneshot.h"
#include "common/src/runtime/runtime.h"
#include "core/src/cuda/driver_api.h"
#include "core/src/gpu_worker/gpu_worker_pool.h"

namespace nimbra::core {
namespace {

using Clock = std::chrono::steady_clock;
using cuda::CUDA_SUCCESS;

const cuda::DriverApi& driver() { return cuda::DriverApi::process(); }

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Shape {
  const char* name;
  std::uint64_t layers;
  std::uint64_t blocks;       // per layer and task
  std::uint64_t block_bytes;  // one contiguous block
  std::uint64_t task_bytes() const { return layers * blocks * block_bytes; }
};

constexpr Shape kShapes[] = {
    {"2MiB_blocks", 1, 16, 2 << 20},
    {"32_layers_x_16KiB", 32, 64, 16 << 10},
};

// Device 0's primary context, current on the benchmark thread, with device
// memory for every layer and device-mapped pinned host memory of the same size.
class Buffers {
 public:
  static std::unique_ptr<Buffers> make(const Shape& shape, std::string& why) {
    auto b = std::unique_ptr<Buffers>(new Buffers(shape));
    if (!b->ok_) why = b->why_;
    return b->ok_ ? std::move(b) : nullptr;
  }
  ~Buffers() {
    if (pinned_ != nullptr) driver().cuMemFreeHost(pinned_);
    if (gpu_ != 0) driver().cuMemFree_v2(gpu_);
    if (context_ != nullptr) driver().cuDevicePrimaryCtxRelease_v2(0);
  }

  std::vector<LayerLoadData> load_layers() const {
    std::vector<LayerLoadData> layers;
    for (std::uint64_t l = 0; l < shape_.layers; ++l) {
      LayerLoadData layer{"layer" + std::to_string(l), {}, registrations_[l]};
      for (std::uint64_t b = 0; b < shape_.blocks; ++b) {
        const std::uint64_t offset = (l * shape_.blocks + b) * shape_.block_bytes;
        std::vector<Segment> segment = {
            Segment{pinned_ + offset, pinned_device_ + offset, nullptr, shape_.block_bytes}};
        layer.blocks.push_back(
            LoadBlock{std::make_shared<const RawBlock>(std::move(segment)), gpu_block(b)});
      }
      layers.push_back(std::move(layer));
    }
    return layers;
  }
  // Host block b goes to GPU block blocks - 1 - b: no two copies continue
  // each other, so the direct backend issues one driver copy per block.
  std::uint64_t gpu_block(std::uint64_t b) const { return shape_.blocks - 1 - b; }

  std::vector<SaveLayerData> save_layers() const {
    std::vector<SaveLayerData> layers;
    for (std::uint64_t l = 0; l < shape_.layers; ++l) {
      SaveLayerData layer{"layer" + std::to_string(l), {}, registrations_[l]};
      for (std::uint64_t b = 0; b < shape_.blocks; ++b) {
        const std::uint64_t offset = (l * shape_.blocks + b) * shape_.block_bytes;
        layer.blocks.push_back(SaveBlock{reinterpret_cast<std::uint64_t>(pinned_) + offset,
                                         pinned_device_ + offset, gpu_block(b), 0, 0});
      }
      layers.push_back(std::move(layer));
    }
    return layers;
  }

 private:
  explicit Buffers(const Shape& shape) : shape_(shape) {
    const std::uint64_t total = shape.task_bytes();
    const std::uint64_t layer_bytes = shape.blocks * shape.block_bytes;
    if (!check(driver().cuInit(0), "cuInit") ||
        !check(driver().cuDevicePrimaryCtxRetain(&context_, 0), "cuDevicePrimaryCtxRetain") ||
        !check(driver().cuCtxSetCurrent(context_), "cuCtxSetCurrent") ||
        !check(driver().cuMemAlloc_v2(&gpu_, total), "cuMemAlloc_v2")) {
      return;
    }
    void* pinned = nullptr;
    if (!check(driver().cuMemHostAlloc(&pinned, total, cuda::CU_MEMHOSTALLOC_DEVICEMAP),
               "cuMemHostAlloc")) {
      return;
    }
    pinned_ = static_cast<std::byte*>(pinned);
    std::memset(pinned_, 0x3c, total);
    if (!check(driver().cuMemHostGetDevicePointer_v2(&pinned_device_, pinned, 0),
               "cuMemHostGetDevicePointer_v2")) {
      return;
    }
    for (std::uint64_t l = 0; l < shape.layers; ++l) {
      auto r = KVCacheRegistration::create(gpu_ + l * layer_bytes, layer_bytes, shape.blocks,
                                           shape.block_bytes, 0, 1);
      if (!r) {
        why_ = r.error();
        return;
      }
      registrations_.push_back(*r);
    }
    ok_ = true;
  }
  bool check(cuda::CUresult r, const char* what) {
    if (r == CUDA_SUCCESS) return true;
    const auto loaded = driver().report.status();
    why_ = std::string(what) + " failed with CUresult " + std::to_string(static_cast<int>(r)) +
           (loaded ? std::string() : " (" + loaded.error() + ")");
    return false;
  }

  Shape shape_;
  bool ok_ = false;
  std::string why_;
  cuda::CUcontext context_ = nullptr;
  cuda::CUdeviceptr gpu_ = 0;
  std::byte* pinned_ = nullptr;
  cuda::CUdeviceptr pinned_device_ = 0;
  std::vector<KVCacheRegistration> registrations_;
};

common::rt::Runtime& runtime() {
  static common::rt::Runtime rt(common::rt::RuntimeOptions{.worker_threads = 1});
  return rt;
}

GpuTaskResult load_and_wait(const GpuWorkerPool& pool, std::vector<LayerLoadData> layers) {
  auto channel = common::rt::oneshot::channel<GpuTaskResult>();
  GpuTaskResult submitted = pool.submit_load(
      LoadTask{std::move(layers), LoadCompletion::channel(std::move(channel.first))});
  if (!submitted) return submitted;
  std::optional<GpuTaskResult> result = channel.second.recv_blocking();
  if (!result) return std::unexpected(EngineError::storage("load completion dropped"));
  return std::move(*result);
}

GpuTaskResult save_and_wait(const GpuWorkerPool& pool, std::vector<SaveLayerData> layers) {
  return runtime().block_on(pool.batch_save(std::move(layers)));
}

// Plain memcpy of the task's bytes, block by block, between two host buffers.
class MemcpyBaseline {
 public:
  explicit MemcpyBaseline(const Shape& shape)
      : shape_(shape), from_(shape.task_bytes(), std::byte{1}), to_(shape.task_bytes()) {}
  double run() {
    const auto start = Clock::now();
    for (std::uint64_t off = 0; off < shape_.task_bytes(); off += shape_.block_bytes) {
      std::memcpy(to_.data() + off, from_.data() + off, shape_.block_bytes);
    }
    benchmark::DoNotOptimize(to_.data());
    benchmark::ClobberMemory();
    return seconds(start, Clock::now());
  }

 private:
  Shape shape_;
  std::vector<std::byte> from_;
  std::vector<std::byte> to_;
};

void BM_PoolTransfer(benchmark::State& state, TransferMode mode, bool load, Shape shape) {
  std::string why;
  auto buffers = Buffers::make(shape, why);
  if (!buffers) {
    state.SkipWithError(("no usable CUDA driver (run through emu/run): " + why).c_str());
    return;
  }
  auto pool = GpuWorkerPool::spawn(0, common::numa::NumaNode::UNKNOWN, mode);
  if (!pool) {
    state.SkipWithError(pool.error().display_text().c_str());
    return;
  }
  const std::vector<LayerLoadData> load_template = buffers->load_layers();
  const std::vector<SaveLayerData> save_template = buffers->save_layers();
  MemcpyBaseline baseline(shape);
  double pool_seconds = 0;
  double memcpy_seconds = 0;
  for (auto _ : state) {
    std::vector<LayerLoadData> load_layers;
    std::vector<SaveLayerData> save_layers;
    if (load) {
      load_layers = load_template;
    } else {
      save_layers = save_template;
    }
    const auto start = Clock::now();
    const GpuTaskResult r = load ? load_and_wait(*pool, std::move(load_layers))
                                 : save_and_wait(*pool, std::move(save_layers));
    const double elapsed = seconds(start, Clock::now());
    if (!r) {
      state.SkipWithError(r.error().display_text().c_str());
      break;
    }
    state.SetIterationTime(elapsed);
    pool_seconds += elapsed;
    memcpy_seconds += baseline.run();
  }
  const auto bytes = static_cast<double>(shape.task_bytes()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (pool_seconds > 0 && memcpy_seconds > 0) {
    state.counters["memcpy_GBps"] = bytes / memcpy_seconds / 1e9;
    state.counters["vs_memcpy"] = memcpy_seconds / pool_seconds;
  }
}

void BM_TaskRoundTrip(benchmark::State& state, TransferMode mode, bool load) {
  std::string why;
  auto buffers = Buffers::make(kShapes[0], why);
  if (!buffers) {
    state.SkipWithError(("no usable CUDA driver (run through emu/run): " + why).c_str());
    return;
  }
  auto pool = GpuWorkerPool::spawn(0, common::numa::NumaNode::UNKNOWN, mode);
  if (!pool) {
    state.SkipWithError(pool.error().display_text().c_str());
    return;
  }
  // The bare round trip: the same channels to a plain thread that answers at once.
  using Reply = common::rt::oneshot::Sender<int>;
  auto bare = common::rt::mpsc::unbounded_channel<Reply>();
  std::thread echo([queue = std::move(bare.second)]() mutable {
    while (auto reply = queue.recv_blocking()) (void)std::move(*reply).send(1);
  });
  double task_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const GpuTaskResult r = load ? load_and_wait(*pool, {}) : save_and_wait(*pool, {});
    const auto middle = Clock::now();
    auto ping = common::rt::oneshot::channel<int>();
    (void)bare.first.send(std::move(ping.first));
    benchmark::DoNotOptimize(ping.second.recv_blocking());
    const auto end = Clock::now();
    if (!r) {
      state.SkipWithError(r.error().display_text().c_str());
      break;
    }
    state.SetIterationTime(seconds(start, middle));
    task_seconds += seconds(start, middle);
    bare_seconds += seconds(middle, end);
  }
  { auto closing = std::move(bare.first); }
  echo.join();
  if (bare_seconds > 0) {
    state.counters["bare_us"] = bare_seconds / static_cast<double>(state.iterations()) * 1e6;
    state.counters["vs_bare"] = task_seconds / bare_seconds;
  }
}

void register_all() {
  for (const auto& [mode, mode_name] :
       {std::pair{TransferMode::kDirect, "direct"}, std::pair{TransferMode::kKernel, "kernel"}}) {
    for (const Shape& shape : kShapes) {
      for (const bool load : {false, true}) {
        const std::string name = std::string("BM_PoolTransfer/") + mode_name + "/" +
                                 (load ? "load_h2d/" : "save_d2h/") + shape.name;
        benchmark::RegisterBenchmark(name.c_str(), BM_PoolTransfer, mode, load, shape)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
    for (const bool load : {false, true}) {
      const std::string name =
          std::string("BM_TaskRoundTrip/") + mode_name + (load ? "/load" : "/save");
      benchmark::RegisterBenchmark(name.c_str(), BM_TaskRoundTrip, mode, load)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

[[maybe_unused]] const bool kRegistered = (register_all(), true);

}  // namespace
}  // namespace nimbra::core
