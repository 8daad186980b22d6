// Block cache: prefix lookup and batch insert (with the matching eviction) of
// 2,048 hashes, per hash, over a cache holding 100,000 blocks.
// Goal: <= 50 ns per looked-up hash. The baseline beside it is a bare
// std::unordered_map find over the same keys (no LRU, no sketch, no lock);
// each run prints the ratio against it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <unordered_map>

#include "core/src/cache/read_cache.h"

namespace nimbra::core {
namespace {

constexpr std::size_t kPrefix = 2048;
constexpr std::size_t kResident = 100'000;

std::vector<common::BlockKey> make_keys(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<common::BlockKey> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    common::BlockKey key{"model-llama-70b", std::vector<std::uint8_t>(16)};
    for (auto& b : key.hash) b = static_cast<std::uint8_t>(rng());
    keys.push_back(std::move(key));
  }
  return keys;
}

// Each entry its own block, as in the server (one control block per block).
SealedBlockRef a_block() {
  return std::make_shared<const SealedBlock>(std::vector<std::int32_t>{}, std::vector<RawBlockRef>{});
}

std::unique_ptr<ReadCache> filled_cache(bool admission, const std::vector<common::BlockKey>& keys) {
  auto cache = std::make_unique<ReadCache>(TinyLfuCache::new_unbounded(30ull << 30, admission, 1 << 20));
  std::vector<CacheEntry> entries;
  for (const auto& k : keys) entries.emplace_back(k, a_block());
  (void)cache->batch_insert(std::move(entries));
  return cache;
}

// Seconds per hash, which the report prints with its SI prefix (e.g. 40n).
benchmark::Counter per_hash(const benchmark::State& state) {
  return benchmark::Counter(static_cast<double>(state.iterations() * kPrefix),
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Nanoseconds per key of the baseline (a bare unordered_map find and handle
// copy over the same keys), measured once per process.
double baseline_ns_per_hash() {
  static const double ns = [] {
    const auto keys = make_keys(kResident, 1);
    std::unordered_map<common::BlockKey, SealedBlockRef> map;
    for (const auto& k : keys) map.emplace(k, a_block());
    constexpr int kRounds = 300;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
      std::vector<SealedBlockRef> got;
      got.reserve(kPrefix);
      for (std::size_t i = 5000; i < 5000 + kPrefix; ++i) got.push_back(map.find(keys[i])->second);
      benchmark::DoNotOptimize(got);
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / (kRounds * kPrefix);
  }();
  return ns;
}

void BM_PrefixLookup(benchmark::State& state) {
  const bool admission = state.range(0) != 0;
  const auto keys = make_keys(kResident, 1);
  auto cache = filled_cache(admission, keys);
  // A query's hashes, looked up under their namespace (all keys share it).
  std::vector<BlockHashView> prefix;
  for (std::size_t i = 5000; i < 5000 + kPrefix; ++i) prefix.emplace_back(keys[i].hash);
  const std::string& namespace_ = keys[5000].namespace_;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto got = cache->get_prefix_blocks(namespace_, prefix);
    benchmark::DoNotOptimize(got);
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  state.counters["per_hash"] = per_hash(state);
  if (state.iterations() > 0) {
    const double ns = spent.count() / static_cast<double>(state.iterations() * kPrefix);
    state.counters["vs_map_find"] = ns / baseline_ns_per_hash();
  }
}
BENCHMARK(BM_PrefixLookup)->ArgName("admission")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BaselineMapFind(benchmark::State& state) {
  const auto keys = make_keys(kResident, 1);
  std::unordered_map<common::BlockKey, SealedBlockRef> map;
  for (const auto& k : keys) map.emplace(k, a_block());
  for (auto _ : state) {
    std::vector<SealedBlockRef> got;
    got.reserve(kPrefix);
    for (std::size_t i = 5000; i < 5000 + kPrefix; ++i) got.push_back(map.find(keys[i])->second);
    benchmark::DoNotOptimize(got);
  }
  state.counters["per_hash"] = per_hash(state);
}
BENCHMARK(BM_BaselineMapFind)->Unit(benchmark::kMicrosecond);

// Steady state of a full cache: one save's 2,048 new blocks go in (one
// batch insert) and the 2,048 least recently used come out (eviction).
void BM_BatchInsertAndEvict(benchmark::State& state) {
  const bool admission = state.range(0) != 0;
  const auto resident = make_keys(kResident, 1);
  const auto fresh = make_keys(kResident + 4 * kPrefix, 2);
  auto cache = filled_cache(admission, resident);
  std::vector<SealedBlockRef> blocks;
  for (std::size_t i = 0; i < kPrefix; ++i) blocks.push_back(a_block());
  std::size_t next = 0;
  for (auto _ : state) {
    std::vector<CacheEntry> entries;
    entries.reserve(kPrefix);
    for (std::size_t i = 0; i < kPrefix; ++i) {
      entries.emplace_back(fresh[next], blocks[i]);
      next = (next + 1) % fresh.size();
    }
    auto outcomes = cache->batch_insert(std::move(entries));
    auto evicted = cache->take_least_recent(kPrefix);
    benchmark::DoNotOptimize(outcomes);
    benchmark::DoNotOptimize(evicted);
  }
  state.counters["per_hash"] = per_hash(state);
}
BENCHMARK(BM_BatchInsertAndEvict)->ArgName("admission")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nimbra::core

BENCHMARK_MAIN();
