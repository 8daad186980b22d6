// Test helpers for the engine facade on the emulated platform: retained
// primary contexts of the two emulated GPUs, device memory of registered
// layers, an engine on its own runtime, stand-in GPU workers whose timing a
// test controls, and a fake remote tier whose fetch waits for the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/src/runtime/eventually_for_test.h"
#include "common/src/runtime/mpsc.h"
#include "common/src/runtime/notify.h"
#include "common/src/runtime/runtime.h"
#include "common/src/runtime/time.h"
#include "core/src/offload/nimbo_engine.h"
#include "core/src/sync_state/load_state_record_for_test.h"
#include "core/src/transfer/gpu_buffers_for_test.h"
#include "emu/src/platform/gpu_for_test.h"

namespace nimbra::core::testing_support {

// Two GPUs near NUMA node 0 on a host with one CPU node: one global pool.
inline common::numa::NumaTopology two_gpu_topology() {
  common::numa::NumaTopology t;
  t.numa_nodes = {0};
  t.gpu_numa = {{0, common::numa::NumaNode(0)}, {1, common::numa::NumaNode(0)}};
  return t;
}

// Keeps the primary contexts of the emulated GPUs retained (device memory
// lives as long as its context) and makes one current on demand.
class EmuGpus {
 public:
  explicit EmuGpus(int count = 2) {
    const auto& api = cuda::DriverApi::process();
    EXPECT_EQ(api.cuInit(0), cuda::CUDA_SUCCESS);
    for (int d = 0; d < count; ++d) {
      cuda::CUcontext c = nullptr;
      EXPECT_EQ(api.cuDevicePrimaryCtxRetain(&c, d), cuda::CUDA_SUCCESS);
      contexts_.push_back(c);
    }
    use(0);
  }
  ~EmuGpus() {
    const auto& api = cuda::DriverApi::process();
    api.cuCtxSetCurrent(nullptr);
    for (std::size_t d = 0; d < contexts_.size(); ++d) api.cuDevicePrimaryCtxRelease_v2(static_cast<int>(d));
  }
  EmuGpus(const EmuGpus&) = delete;
  EmuGpus& operator=(const EmuGpus&) = delete;
  void use(int device) const {
    EXPECT_EQ(cuda::DriverApi::process().cuCtxSetCurrent(contexts_.at(static_cast<std::size_t>(device))),
              cuda::CUDA_SUCCESS);
  }

 private:
  std::vector<cuda::CUcontext> contexts_;
};

// Device memory of one layer tensor on `device` (fresh memory reads 0xA5).
class DeviceMemory {
 public:
  DeviceMemory(const EmuGpus& gpus, int device, std::uint64_t bytes) : gpus_(gpus), device_(device), bytes_(bytes) {
    gpus_.use(device_);
    EXPECT_EQ(cuda::DriverApi::process().cuMemAlloc_v2(&address_, bytes), cuda::CUDA_SUCCESS);
  }
  ~DeviceMemory() {
    gpus_.use(device_);
    if (address_ != 0) cuda::DriverApi::process().cuMemFree_v2(address_);
  }
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;

  std::uint64_t address() const { return address_; }
  std::uint64_t size() const { return bytes_; }
  void write(std::uint64_t offset, const std::vector<std::byte>& bytes) const {
    gpus_.use(device_);
    write_device(address_ + offset, bytes);
  }
  std::vector<std::byte> read(std::uint64_t offset, std::uint64_t n) const {
    gpus_.use(device_);
    return read_device(address_ + offset, n);
  }

 private:
  const EmuGpus& gpus_;
  int device_;
  std::uint64_t bytes_;
  cuda::CUdeviceptr address_ = 0;
};

inline BlockHash hash_of(std::uint32_t n) {
  return BlockHash{0x5a, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
inline std::vector<BlockHash> hashes_of(std::initializer_list<std::uint32_t> ns) {
  std::vector<BlockHash> out;
  for (std::uint32_t n : ns) out.push_back(hash_of(n));
  return out;
}

// The runtime of every engine under test, alive for the whole test process,
// its blocking threads kept alive too: threads that used the emulated driver
// then never end while others start (ThreadSanitizer cannot see the order of
// a dead thread's dynamic thread-local storage and the reuse of its stack).
inline common::rt::Runtime& test_runtime() {
  static common::rt::Runtime runtime(common::rt::RuntimeOptions{
      .worker_threads = 2, .blocking_keep_alive = std::chrono::hours(1)});
  return runtime;
}

// An engine on the test runtime. Awaitable operations run through run().
class EngineHarness {
 public:
  EngineHarness() : runtime_(test_runtime()) {}
  ~EngineHarness() { engine.reset(); }

  // Builds the engine; the pool defaults to 64 MiB.
  std::expected<void, EngineError> build(StorageConfig config, NimboEngineSeams seams = {},
                                         std::uint64_t pool_size = 64ull << 20) {
    if (!seams.detect_topology) seams.detect_topology = two_gpu_topology;
    auto built = runtime_.block_on(NimboEngine::new_with_config(pool_size, false, std::move(config), std::move(seams)));
    if (!built) return std::unexpected(std::move(built).error());
    engine = std::move(*built);
    return {};
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  common::rt::Runtime& runtime() { return runtime_; }

  // Queries until `hit` leading blocks are held (the insert worker seals
  // asynchronously); the last answer.
  PrefetchReady wait_for_prefix(const std::string& ns, const std::vector<BlockHash>& hashes, std::uint64_t hit) {
    PrefetchReady last;
    for (int attempt = 0; attempt < 20000; ++attempt) {
      auto status = run(engine->count_prefix_hit_blocks_with_prefetch(ns, hashes, "wait-" + std::to_string(attempt)));
      EXPECT_TRUE(status);
      if (status) {
        if (auto* ready = std::get_if<PrefetchReady>(&*status)) {
          last = std::move(*ready);
          if (last.hit() >= hit) return last;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "prefix of " << hit << " blocks never became ready (last hit " << last.hit() << ")";
    return last;
  }

  std::shared_ptr<NimboEngine> engine;

 private:
  common::rt::Runtime& runtime_;
};

// Waits until the record holds something other than `initial`.
inline std::int64_t wait_for_record(const LoadStateRecord& record, std::int64_t initial = 0) {
  std::int64_t state = initial;
  if (!common::testing_support::eventually([&] { return (state = record.state()) != initial; })) {
    ADD_FAILURE() << "load-state record never changed";
  }
  return state;
}

// Stand-in worker threads: each pool gets a load thread and a save thread
// that hand every task to the test's handlers, and call the exit hook when
// their queue closes, as real workers do.
class StandInWorkers {
 public:
  using LoadHandler = std::function<void(LoadTask&)>;
  using SaveHandler = std::function<GpuTaskResult(SaveTask&)>;

  ~StandInWorkers() {
    for (std::thread& t : threads_) t.join();
  }

  GpuWorkersFactory factory() {
    return [this](std::int32_t device, common::numa::NumaNode, TransferMode, std::function<void()> on_exit) {
      auto [load_tx, load_rx] = common::rt::mpsc::unbounded_channel<LoadTask>();
      auto [save_tx, save_rx] = common::rt::mpsc::unbounded_channel<SaveTask>();
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, rx = std::move(load_rx), on_exit]() mutable {
        while (std::optional<LoadTask> task = rx.recv_blocking()) {
          LoadHandler handler = load_handler();
          if (handler) handler(*task);
          else std::move(task->completion).signal(GpuTaskResult{});
        }
        on_exit();
      });
      threads_.emplace_back([this, rx = std::move(save_rx), on_exit]() mutable {
        while (std::optional<SaveTask> task = rx.recv_blocking()) {
          SaveHandler handler = save_handler();
          GpuTaskResult result = handler ? handler(*task) : GpuTaskResult{};
          (void)std::move(task->reply).send(std::move(result));
        }
        on_exit();
      });
      return std::expected<GpuWorkerPool, EngineError>(
          GpuWorkerPool::with_queues(std::move(load_tx), std::move(save_tx), device));
    };
  }

  void on_load(LoadHandler h) {
    std::lock_guard lock(mu_);
    load_ = std::move(h);
  }
  void on_save(SaveHandler h) {
    std::lock_guard lock(mu_);
    save_ = std::move(h);
  }

 private:
  LoadHandler load_handler() {
    std::lock_guard lock(mu_);
    return load_;
  }
  SaveHandler save_handler() {
    std::lock_guard lock(mu_);
    return save_;
  }

  std::mutex mu_;
  LoadHandler load_;             // guarded by mu_
  SaveHandler save_;             // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

// A one-shot gate between a test thread and a worker or task.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

}  // namespace nimbra::core::testing_support
