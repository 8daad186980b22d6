// Storage engine: allocation under a full pool, and what eviction takes.
//
// Both allocation benchmarks do what a save does with each block: allocate
// it, build the block and put it into a cache of kPoolBlocks blocks, whose
// least recently used block leaves and frees its memory.
// BM_AllocateNoEvict (the baseline): the pool always has room; the benchmark
// drops the least recently used block itself, one per iteration, so allocate
// never evicts. BM_AllocateUnderFullPool: the pool is full; an allocation
// that finds no room evicts a round of 64 least recently used blocks first.
// Goal: <= 2x the baseline per allocation ("vs_no_evict").
// BM_EvictingAllocation times only allocations that find the pool full, i.e.
// one whole eviction round.
// BM_EvictionExtent: a request of k contiguous blocks against a full pool
// whose least recently used blocks lie side by side: evicted blocks minus
// needed blocks must stay below one round (64); "evicted_over_needed" is the
// byte ratio.
// BM_PoolCommit: the bytes the pools ask of their memory source, over the
// configured pool size, for several shard and node splits (must be <= 1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "common/src/runtime/runtime.h"
#include "core/src/pinned_pool/host_memory_source.h"
#include "core/src/storage/storage_engine.h"

namespace nimbra::core {
namespace {

namespace rt = common::rt;
constexpr std::uint64_t kBlock = 16 << 10;
constexpr std::uint64_t kPoolBlocks = 4096;      // 64 MiB of lazily mapped memory

rt::Runtime& runtime() {
  static rt::Runtime instance(rt::RuntimeOptions{.worker_threads = 1});
  return instance;
}

// Host memory that counts what the pools ask for.
struct CountingSource final : PinnedMemorySource {
  common::TextResult<std::unique_ptr<PinnedBacking>> allocate(std::uint64_t size, PinnedMemoryKind kind,
                                                              common::numa::NumaNode numa) override {
    auto region = host.allocate(size, kind, numa);
    if (region) committed += (*region)->size();
    return region;
  }
  HostMemorySource host;
  std::uint64_t committed = 0;
};

std::shared_ptr<StorageEngine> make_engine(PinnedMemorySource& source, std::uint64_t pool_bytes,
                                           std::uint64_t shards = 1, std::vector<std::uint32_t> nodes = {}) {
  StorageConfig config;
  config.hint_value_size = kBlock;
  config.pool_shards = shards;
  StorageEngineSeams seams;
  seams.memory_source = &source;
  seams.node_runner = PinnedAllocator::inline_node_runner();
  seams.runtime = &runtime();
  auto engine = StorageEngine::new_with_config(pool_bytes, false, config, nodes, seams);
  return engine ? *engine : nullptr;
}

common::BlockKey key_of(std::uint64_t n) {
  common::BlockKey key{"bench", std::vector<std::uint8_t>(16)};
  for (int i = 0; i < 8; ++i) key.hash[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return key;
}

SealedBlockRef block_over(const PinnedAllocationRef& allocation) {
  std::vector<RawBlockRef> slots{std::make_shared<const RawBlock>(
      std::vector<Segment>{Segment::cut(allocation, allocation->ptr(), kBlock)})};
  return std::make_shared<const SealedBlock>(std::vector<std::int32_t>{0}, std::move(slots));
}

// Caches one block per allocation until the pool is full; blocks go in in
// address order, so the least recently used ones lie side by side.
std::uint64_t fill(StorageEngine& engine, std::uint64_t next_key) {
  std::vector<CacheEntry> entries;
  while (engine.allocator()->largest_free_allocation_for_node(common::numa::NumaNode::UNKNOWN) >= kBlock) {
    auto allocation = engine.allocate(kBlock, std::nullopt);
    if (!allocation) break;
    entries.emplace_back(key_of(next_key++), block_over(allocation));
  }
  (void)engine.read_cache()->batch_insert(std::move(entries));
  return next_key;
}

double& baseline_ns() {
  static double ns = 0;
  return ns;
}

// Allocates, builds and caches one block per iteration (dropping the least
// recently used one when `trim`); ns per iteration.
double allocate_and_cache(benchmark::State& state, StorageEngine& engine, std::uint64_t next, bool trim) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto allocation = engine.allocate(kBlock, std::nullopt);
    if (!allocation) {
      state.SkipWithError("allocation failed");
      break;
    }
    std::vector<CacheEntry> entry;
    entry.emplace_back(key_of(next++), block_over(allocation));
    auto outcome = engine.read_cache()->batch_insert(std::move(entry));
    benchmark::DoNotOptimize(outcome);
    if (trim) {
      auto oldest = engine.read_cache()->take_least_recent(1);
      benchmark::DoNotOptimize(oldest);
    }
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return state.iterations() > 0 ? spent.count() / static_cast<double>(state.iterations()) : 0;
}

void BM_AllocateNoEvict(benchmark::State& state) {
  CountingSource source;
  auto engine = make_engine(source, (kPoolBlocks + 64) * kBlock);
  const std::uint64_t resident = fill(*engine, 0);
  (void)engine->read_cache()->take_least_recent(64);  // room for one more, always
  baseline_ns() = allocate_and_cache(state, *engine, resident, /*trim=*/true);
}
BENCHMARK(BM_AllocateNoEvict);

void BM_AllocateUnderFullPool(benchmark::State& state) {
  CountingSource source;
  auto engine = make_engine(source, kPoolBlocks * kBlock);
  const std::uint64_t resident = fill(*engine, 0);
  const double ns = allocate_and_cache(state, *engine, resident, /*trim=*/false);
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["evicted_per_alloc"] =
      (static_cast<double>(resident) + iterations - static_cast<double>(engine->read_cache()->size())) / iterations;
  if (baseline_ns() > 0) state.counters["vs_no_evict"] = ns / baseline_ns();
}
BENCHMARK(BM_AllocateUnderFullPool);

void BM_EvictingAllocation(benchmark::State& state) {
  CountingSource source;
  auto engine = make_engine(source, kPoolBlocks * kBlock);
  std::uint64_t next = fill(*engine, 0);
  std::uint64_t evicted = 0;
  for (auto _ : state) {
    const std::size_t before = engine->read_cache()->size();
    const auto start = std::chrono::steady_clock::now();
    auto allocation = engine->allocate(kBlock, std::nullopt);  // finds the pool full
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count());
    evicted += before - engine->read_cache()->size();
    if (!allocation) {
      state.SkipWithError("allocation failed under a full pool");
      break;
    }
    std::vector<CacheEntry> entry;
    entry.emplace_back(key_of(next++), block_over(allocation));
    (void)engine->read_cache()->batch_insert(std::move(entry));
    next = fill(*engine, next);  // full again (untimed)
  }
  if (state.iterations() > 0) {
    state.counters["evicted_per_call"] = static_cast<double>(evicted) / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_EvictingAllocation)->UseManualTime();

void BM_EvictionExtent(benchmark::State& state) {
  const std::uint64_t wanted = static_cast<std::uint64_t>(state.range(0));
  CountingSource source;
  auto engine = make_engine(source, kPoolBlocks * kBlock);
  std::uint64_t next = fill(*engine, 0);
  std::uint64_t evicted_total = 0, needed_total = 0, worst_excess = 0;
  for (auto _ : state) {
    const std::size_t before = engine->read_cache()->size();
    auto allocation = engine->allocate(wanted * kBlock, std::nullopt);
    if (!allocation) {
      state.SkipWithError("allocation failed");
      break;
    }
    const std::uint64_t evicted = before - engine->read_cache()->size();
    evicted_total += evicted;
    needed_total += wanted;
    worst_excess = std::max(worst_excess, evicted - std::min(evicted, wanted));
    state.PauseTiming();
    // Release everything and refill in address order for the next round.
    allocation.reset();
    (void)engine->cleanup_memory_cache();
    next = fill(*engine, next);
    state.ResumeTiming();
  }
  if (worst_excess >= StorageEngine::kEvictionRound) state.SkipWithError("evicted a whole round more than needed");
  if (needed_total > 0) {
    state.counters["evicted_over_needed"] = static_cast<double>(evicted_total) / static_cast<double>(needed_total);
    state.counters["worst_excess_blocks"] = static_cast<double>(worst_excess);
  }
}
BENCHMARK(BM_EvictionExtent)->ArgName("blocks")->Arg(1)->Arg(10)->Arg(64)->Arg(100)->Arg(1000)->Iterations(20);

void BM_PoolCommit(benchmark::State& state) {
  const std::uint64_t shards = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t node_count = static_cast<std::uint64_t>(state.range(1));
  std::vector<std::uint32_t> nodes;
  for (std::uint32_t n = 0; n < node_count; ++n) nodes.push_back(n);
  // Deliberately not a multiple of the block size.
  const std::uint64_t configured = 1000 * kBlock + 12345;
  double worst = 0;
  for (auto _ : state) {
    CountingSource source;
    auto engine = make_engine(source, configured, shards, nodes);
    if (!engine) {
      state.SkipWithError("engine construction failed");
      break;
    }
    const double ratio = static_cast<double>(source.committed) / static_cast<double>(configured);
    const double usable = static_cast<double>(engine->allocator()->usage().total) / static_cast<double>(configured);
    worst = std::max({worst, ratio, usable});
  }
  state.counters["committed_over_configured"] = worst;
  if (worst > 1.0) state.SkipWithError("pools committed more than the configured bytes");
}
BENCHMARK(BM_PoolCommit)->ArgNames({"shards", "nodes"})->Args({1, 0})->Args({3, 0})->Args({2, 2})->Args({4, 3})->Iterations(3);

}  // namespace
}  // namespace nimbra::core
