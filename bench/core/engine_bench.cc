// Save and load throughput through the engine facade (no gRPC), on the
// emulated GPU, with both transfer backends, for two block shapes:
//   "2MiB"        one layer, 2 MiB per block;
//   "32x16KiB"    32 layers, 16 KiB per layer and block (512 KiB per block).
// Each operation moves 64 blocks. A save copies them from GPU memory into
// pinned host memory and hands them to the insert worker; a load consumes a
// lease over cached blocks and waits until the load-state record reports the
// copy done.
//
// Baseline: plain memcpy of the same bytes in the same run (the same number
// of bytes, in the same piece sizes, between two host buffers), timed just
// before each benchmark. "vs_memcpy" is the engine's throughput over that
// baseline's (1.0: as fast as memcpy). Run it on the emulated platform:
//   emu/run build/bench/nimbra_core_bench --benchmark_filter=BM_Engine
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/src/numa/numa_topology.h"
#include "common/src/runtime/runtime.h"
#include "core/src/cuda/driver_api.h"
#include "core/src/lease/query_lease_manager.h"
#include "core/src/offload/nimbo_engine.h"
#include "core/src/sync_state/load_state_error.h"

namespace nimbra::core {
namespace {

namespace rt = common::rt;
using Clock = std::chrono::steady_clock;

// One operation covers every block of every registered tensor, so block ids 0 to 63 are the whole
// valid range for both saves and loads.
constexpr std::uint64_t kBlocksPerOp = 64;
constexpr std::uint64_t kGpuBlocks = kBlocksPerOp;

// An operation moves 64 x layers x bytes_per_block: 64 x 1 x 2 MiB = 128 MiB for the first shape,
// 64 x 32 x 16 KiB = 32 MiB for the second.
struct Shape {
  const char* name;
  std::uint64_t layers;
  std::uint64_t bytes_per_block;  // per layer
};
// Indexed by the first benchmark argument; Args registers indices 0 and 1, so its loop bound has
// to follow the length of this table.
constexpr Shape kShapes[] = {{"2MiB", 1, 2ull << 20}, {"32x16KiB", 32, 16ull << 10}};

// Built on first use and shared by all the engine benchmarks, so worker start-up is not repeated
// for each run and the runtime outlives every Setup.
rt::Runtime& runtime() {
  static rt::Runtime instance(rt::RuntimeOptions{.worker_threads = 2});
  return instance;
}

// A client's load-state record in shared memory, read through its mapping.
class Record {
 public:
  // The name depends only on the process id, so two Records alive at once would map the same
  // object. BM_EngineLoad holds one per run, and the destructor unlinks it.
  Record() : name_(fmt::format("/nimbra-engine-bench-{}", ::getpid())) {
    fd_ = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // The object is empty after O_CREAT or O_TRUNC. It needs its 64 bytes before the mapping is
    // touched, because access beyond the end of the object raises SIGBUS.
    if (fd_ < 0 || ::ftruncate(fd_, 64) != 0) std::abort();
    void* p = ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) std::abort();
    words_ = static_cast<std::uint64_t*>(p);
    words_[0] = 8;
    std::uint32_t header[2] = {sync_state::kLoadStateMagic, sync_state::kLoadStateVersion};
    // The two 32-bit values share word 1 (bytes 8 to 15), magic first; the state that reset()
    // clears next is word 2.
    std::memcpy(&words_[1], header, sizeof(header));
    reset();
  }
  ~Record() {
    ::munmap(words_, 64);
    ::close(fd_);
    ::shm_unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }
  // Zero means "not finished" to wait(). Call this before submitting a load: afterwards it could
  // erase the new outcome, and without it wait() would return the previous one.
  void reset() { state().store(0, std::memory_order_release); }
  // Spins without a timeout until the state leaves zero, then returns the raw value. Call it only
  // once a load has been accepted, or nothing may ever end the loop.
  std::int64_t wait() {
    for (;;) {
      const std::int64_t s = state().load(std::memory_order_acquire);
      if (s != 0) return s;
      std::this_thread::yield();
    }
  }

 private:
  std::atomic<std::int64_t>& state() { return *reinterpret_cast<std::atomic<std::int64_t>*>(&words_[2]); }
  std::string name_;
  int fd_ = -1;
  std::uint64_t* words_ = nullptr;
};

// An engine with a writer instance (source tensors filled with bytes) and a
// reader instance (destination tensors) on emulated GPU 0.
struct Setup {
  // Holds a reference to the engine that the destructor must drop first, since the tensors in
  // `memory` are registered with it.
  std::shared_ptr<NimboEngine> engine;
  std::vector<cuda::CUdeviceptr> memory;
  std::vector<std::string> layer_names;
  // Never reset, so each save gets hashes this engine has not seen: 0 to 63 in the first call, 64
  // to 127 in the second.
  std::uint64_t next_hash = 0;
  std::uint64_t op_bytes = 0;

  ~Setup() {
    // Explicit because members are destroyed only after this body has run, which would free the
    // GPU memory while this reference still kept the engine alive.
    engine.reset();
    for (cuda::CUdeviceptr p : memory) cuda::DriverApi::process().cuMemFree_v2(p);
  }

  // Allocates one GPU tensor per layer and describes it for registration under `id`. The tensors
  // belong to this Setup, not to the returned batch. A CUDA context must already be current on the
  // calling thread.
  ContextLayerBatch batch(const std::string& id, const Shape& shape, bool fill) {
    const auto& api = cuda::DriverApi::process();
    ContextLayerBatch b;
    b.instance_id = id;
    b.namespace_ = "bench";
    b.tp_size = 1;
    b.world_size = 1;
    b.num_layers = shape.layers;
    const std::uint64_t bytes = kGpuBlocks * shape.bytes_per_block;
    std::vector<std::byte> content(bytes);
    // The first term repeats every 256 bytes; the second adds one per 4 KiB, so neighbouring pages
    // differ. Byte 1 is 131, byte 4097 is 132.
    for (std::uint64_t i = 0; i < bytes; ++i) content[i] = static_cast<std::byte>(i * 131 + (i >> 12));
    for (std::uint64_t l = 0; l < shape.layers; ++l) {
      cuda::CUdeviceptr p = 0;
      if (api.cuMemAlloc_v2(&p, bytes) != cuda::CUDA_SUCCESS) std::abort();
      if (fill) api.cuMemcpyHtoD_v2(p, content.data(), bytes);
      memory.push_back(p);
      b.layer_names.push_back(fmt::format("layer{}", l));
      b.layer_ids.push_back(l);
      b.data_ptrs.push_back(p);
      b.size_bytes.push_back(bytes);
      b.num_blocks.push_back(kGpuBlocks);
      b.bytes_per_block.push_back(shape.bytes_per_block);
      b.kv_stride_bytes.push_back(0);
      b.segments.push_back(1);
    }
    return b;
  }

  // Each layer's entry carries the same ids and hashes, because one block spans all layers: id i
  // in every layer belongs to the i-th hash.
  std::vector<LayerSave> fresh_saves() {
    std::vector<BlockHash> hashes;
    std::vector<std::int32_t> ids;
    for (std::uint64_t i = 0; i < kBlocksPerOp; ++i) {
      const std::uint64_t h = next_hash++;
      // The key is the counter's eight raw bytes in host byte order, which is enough for
      // uniqueness within one engine.
      hashes.push_back(BlockHash(reinterpret_cast<const std::uint8_t*>(&h), reinterpret_cast<const std::uint8_t*>(&h) + 8));
      ids.push_back(static_cast<std::int32_t>(i));
    }
    std::vector<LayerSave> out;
    for (const std::string& name : layer_names) out.push_back(LayerSave{name, ids, hashes});
    return out;
  }
};

// Returns null when CUDA, the engine or a registration fails; the partly built Setup then cleans
// up after itself. The context is made current first because batch() allocates GPU memory.
std::unique_ptr<Setup> make_setup(const Shape& shape, TransferMode mode) {
  const auto& api = cuda::DriverApi::process();
  cuda::CUcontext context = nullptr;
  if (api.cuInit(0) != cuda::CUDA_SUCCESS || api.cuDevicePrimaryCtxRetain(&context, 0) != cuda::CUDA_SUCCESS ||
      api.cuCtxSetCurrent(context) != cuda::CUDA_SUCCESS) {
    return nullptr;
  }
  auto setup = std::make_unique<Setup>();
  StorageConfig config;
  config.hint_value_size = shape.bytes_per_block;
  config.transfer_backend = mode;
  NimboEngineSeams seams;
  // Replaces detection with a fixed layout, one NUMA node with GPU 0 on it, so the set-up does not
  // depend on the host's topology.
  seams.detect_topology = [] {
    common::numa::NumaTopology t;
    t.numa_nodes = {0};
    t.gpu_numa = {{0, common::numa::NumaNode(0)}};
    return t;
  };
  auto engine = runtime().block_on(NimboEngine::new_with_config(1ull << 30, false, config, std::move(seams)));
  if (!engine) return nullptr;
  setup->engine = std::move(*engine);
  setup->op_bytes = kBlocksPerOp * shape.layers * shape.bytes_per_block;
  ContextLayerBatch writer = setup->batch("writer", shape, true);
  // Copied before the batch is moved into registration. The reader's layers get the same names
  // from batch(), so this list serves saves and loads alike.
  setup->layer_names = writer.layer_names;
  ContextLayerBatch reader = setup->batch("reader", shape, false);
  if (!runtime().block_on(setup->engine->register_context_layer_batch(std::move(writer)))) return nullptr;
  if (!runtime().block_on(setup->engine->register_context_layer_batch(std::move(reader)))) return nullptr;
  return setup;
}

// Seconds per memcpy of `pieces` pieces of `piece` bytes, best of a few runs.
double memcpy_seconds(std::uint64_t pieces, std::uint64_t piece) {
  // Both vectors are written on construction, so their pages are already mapped and the timed
  // copies do not pay for first-touch faults.
  std::vector<std::byte> src(pieces * piece, std::byte{7}), dst(pieces * piece);
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < pieces; ++i) std::memcpy(dst.data() + i * piece, src.data() + i * piece, piece);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Waits until the insert worker has cached `count` blocks, then empties the
// cache so the next save finds room without evicting.
void settle(Setup& s, std::size_t count) {
  while (s.engine->storage()->read_cache()->size() < count) std::this_thread::yield();
  // Clearing only after all blocks have arrived matters: a late one would stay in the cache and
  // count towards the next call's `count`.
  s.engine->cleanup_memory_cache();
}

// Expects the summed engine time of all iterations and measures the memcpy baseline here, after
// the loop. With a 10 ms baseline and 12.5 ms per operation, vs_memcpy is 10 / 12.5 = 0.8.
void report(benchmark::State& state, const Shape& shape, double engine_seconds_total) {
  // Uses one piece per layer and block: 64 pieces of 2 MiB, or 64 x 32 = 2,048 pieces of 16 KiB.
  const double baseline = memcpy_seconds(kBlocksPerOp * shape.layers, shape.bytes_per_block);
  const double ops = static_cast<double>(state.iterations());
  const double per_op = engine_seconds_total / ops;
  const std::uint64_t op_bytes = kBlocksPerOp * shape.layers * shape.bytes_per_block;
  state.SetBytesProcessed(static_cast<std::int64_t>(op_bytes) * state.iterations());
  state.counters["vs_memcpy"] = baseline / per_op;
  state.counters["memcpy_GBps"] = static_cast<double>(op_bytes) / baseline / 1e9;
}

// `seconds` covers only the save call and feeds the memcpy ratio. The framework's own timer also
// includes building the saves.
void BM_EngineSave(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const auto mode = static_cast<TransferMode>(state.range(1));
  state.SetLabel(fmt::format("{} {}", shape.name, debug_text(mode)));
  auto setup = make_setup(shape, mode);
  if (!setup) {
    state.SkipWithError("engine set-up failed (run on the emulated platform)");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    std::vector<LayerSave> saves = setup->fresh_saves();
    const auto start = Clock::now();
    auto saved = runtime().block_on(setup->engine->batch_save_kv_blocks_from_ipc_with_numa_hint(
        "writer", 0, 0, 0, std::move(saves), std::nullopt));
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!saved) {
      state.SkipWithError(saved.error().display_text().c_str());
      return;
    }
    // Waiting for the insert worker and emptying the cache are not part of the save, so they are
    // kept out of the reported time too.
    state.PauseTiming();
    settle(*setup, kBlocksPerOp);
    state.ResumeTiming();
  }
  report(state, shape, seconds);
}

// Saves one set of blocks untimed, waits until they are cached, then loads the same blocks into
// the reader's tensors in every iteration.
void BM_EngineLoad(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const auto mode = static_cast<TransferMode>(state.range(1));
  state.SetLabel(fmt::format("{} {}", shape.name, debug_text(mode)));
  auto setup = make_setup(shape, mode);
  if (!setup) {
    state.SkipWithError("engine set-up failed (run on the emulated platform)");
    return;
  }
  std::vector<LayerSave> saves = setup->fresh_saves();
  // Taken before `saves` is moved away; the first layer is enough because all layers carry the
  // same hashes.
  std::vector<BlockHash> hashes = saves[0].block_hashes;
  auto saved = runtime().block_on(setup->engine->batch_save_kv_blocks_from_ipc_with_numa_hint(
      "writer", 0, 0, 0, std::move(saves), std::nullopt));
  if (!saved) {
    state.SkipWithError(saved.error().display_text().c_str());
    return;
  }
  while (setup->engine->storage()->read_cache()->size() < kBlocksPerOp) std::this_thread::yield();
  auto status = runtime().block_on(setup->engine->count_prefix_hit_blocks_with_prefetch("bench", hashes, "q"));
  // Points into `status`, which must therefore outlive the loop below. It is null if the query
  // failed or gave another alternative than PrefetchReady.
  const auto* ready = status ? std::get_if<PrefetchReady>(&*status) : nullptr;
  if (ready == nullptr || ready->hit() != kBlocksPerOp) {
    state.SkipWithError("saved blocks not found");
    return;
  }
  std::vector<std::int32_t> ids;
  for (std::uint64_t i = 0; i < kBlocksPerOp; ++i) ids.push_back(static_cast<std::int32_t>(i));
  Record record;
  double seconds = 0;
  for (auto _ : state) {
    // A load consumes its lease, so each iteration needs a new one; it is created before the clock
    // starts.
    auto lease = setup->engine->create_query_lease("reader", ready->blocks);
    record.reset();
    const auto start = Clock::now();
    auto loaded = setup->engine->batch_load_kv_blocks_multi_layer("reader", 0, 0, record.name(), setup->layer_names,
                                                                  {LeaseLoad{*lease, ids}});
    // A refused load must not reach wait(), which could then spin forever; -1 sends it to the
    // failure branch instead.
    const std::int64_t outcome = loaded ? record.wait() : -1;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (outcome != 1) {
      state.SkipWithError("load failed");
      return;
    }
  }
  report(state, shape, seconds);
}

// Registers the four combinations of shape and transfer mode; "kernel" labels the mode index that
// the benchmarks cast to TransferMode.
void Args(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < 2; ++shape) {
    for (int mode = 0; mode < 2; ++mode) b->Args({shape, mode});
  }
  // Real time is used because much of the work runs on other threads, which the calling thread's
  // CPU time would miss.
  b->ArgNames({"shape", "kernel"})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_EngineSave)->Apply(Args);
BENCHMARK(BM_EngineLoad)->Apply(Args);

}  // namespace
}  // namespace nimbra::core
