// Offset sub-allocator: alloc/free pairs per second, and how much of the free
// space stays allocatable as one region after long alloc/free traces of mixed
// sizes (goal: >= 95%). The baseline beside the pairs benchmark is glibc
// malloc/free of the same sizes in bytes (units x 512).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

#include "core/src/allocator/offset_allocator.h"

namespace nimbra::core {
namespace {

constexpr std::uint32_t kCapacity = 1u << 22;  // units (2 GiB of 512-byte units)

// Block-sized requests with a tail of layer-sized ones: mostly 8..64 units
// (4..32 KiB), some up to 1,024 units, a few up to 8,192.
std::uint32_t mixed_size(std::mt19937& rng) {
  const std::uint32_t r = rng() % 100;
  if (r < 70) return 8 + rng() % 57;
  if (r < 95) return 64 + rng() % 961;
  return 1024 + rng() % 7169;
}

double malloc_pair_ns();

void BM_AllocFreePairs(benchmark::State& state) {
  OffsetAllocator a(kCapacity, 4'000'000);
  std::mt19937 rng(7);
  std::vector<OffsetAllocator::Allocation> live;
  // Half full of mixed sizes, in random order.
  std::uint64_t used = 0;
  while (used < kCapacity / 2) {
    const std::uint32_t n = mixed_size(rng);
    if (auto h = a.allocate(n)) {
      live.push_back(*h);
      used += n;
    }
  }
  std::vector<std::uint32_t> sizes(4096);
  for (auto& s : sizes) s = mixed_size(rng);
  std::size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto h = a.allocate(sizes[i % sizes.size()]);
    const std::size_t victim = rng() % live.size();
    a.free(live[victim]);
    if (h) {
      live[victim] = *h;
    } else {
      live[victim] = live.back();
      live.pop_back();
    }
    ++i;
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (state.iterations() > 0) {
    state.counters["malloc_time_ratio"] = spent.count() / static_cast<double>(state.iterations()) / malloc_pair_ns();
  }
}

// Nanoseconds per malloc/free pair of the same sizes (x512 bytes), measured
// once per process at the same half-full start.
double malloc_pair_ns() {
  static const double ns = [] {
    std::mt19937 rng(7);
    std::vector<void*> live;
    std::uint64_t used = 0;
    while (used < kCapacity / 2) {
      const std::uint32_t n = mixed_size(rng);
      live.push_back(std::malloc(std::size_t{n} * 512));
      used += n;
    }
    constexpr int kPairs = 200'000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairs; ++i) {
      void* p = std::malloc(std::size_t{mixed_size(rng)} * 512);
      const std::size_t victim = rng() % live.size();
      std::free(live[victim]);
      live[victim] = p;
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    for (void* p : live) std::free(p);
    return spent.count() / kPairs;
  }();
  return ns;
}
BENCHMARK(BM_AllocFreePairs);

void BM_BaselineMallocFreePairs(benchmark::State& state) {
  std::mt19937 rng(7);
  std::vector<void*> live;
  std::uint64_t used = 0;
  while (used < kCapacity / 2) {
    const std::uint32_t n = mixed_size(rng);
    live.push_back(std::malloc(std::size_t{n} * 512));
    used += n;
  }
  std::vector<std::uint32_t> sizes(4096);
  for (auto& s : sizes) s = mixed_size(rng);
  std::size_t i = 0;
  for (auto _ : state) {
    void* p = std::malloc(std::size_t{sizes[i % sizes.size()]} * 512);
    const std::size_t victim = rng() % live.size();
    std::free(live[victim]);
    live[victim] = p;
    ++i;
  }
  for (void* p : live) std::free(p);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BaselineMallocFreePairs);

// A long trace, then the share of the free units that the largest free
// region holds, averaged over three seeds. Occupancy swings between 60% and
// 95% of the region; the share is read at a low point (60%), where a large
// request would come. Traces: cache-like frees the oldest allocation (LRU
// eviction of blocks saved in turn), optionally one free in N out of order
// (among the 256 oldest: blocks still leased or recently read); random frees
// any live allocation.
double fragmentation_trace(bool cache_like, std::uint32_t out_of_order_one_in, std::uint32_t seed) {
  OffsetAllocator a(kCapacity, 4'000'000);
  std::mt19937 rng(seed);
  std::deque<OffsetAllocator::Allocation> live;
  std::uint64_t used = 0;
  auto free_one = [&] {
    std::size_t victim = 0;
    if (!cache_like) {
      victim = rng() % live.size();
    } else if (out_of_order_one_in > 0 && rng() % out_of_order_one_in == 0) {
      victim = rng() % std::min<std::size_t>(live.size(), 256);
    }
    used -= a.allocation_size(live[victim]);
    a.free(live[victim]);
    live[victim] = live.front();
    live.pop_front();
  };
  bool filling = true;
  for (int step = 0; step < 2'000'000; ++step) {
    if (used > kCapacity * 95 / 100) filling = false;
    if (used < kCapacity * 60 / 100) filling = true;
    if (filling || live.empty()) {
      if (auto h = a.allocate(mixed_size(rng))) {
        live.push_back(*h);
        used += a.allocation_size(*h);
      } else {
        filling = false;
      }
      continue;
    }
    free_one();
  }
  while (used > kCapacity * 60 / 100) free_one();
  const auto report = a.storage_report();
  return report.total_free == 0 ? 1.0 : double(report.largest_free) / report.total_free;
}

void BM_Fragmentation(benchmark::State& state) {
  double share = 0;
  for (auto _ : state) {
    share = 0;
    for (std::uint32_t seed : {11u, 12u, 13u}) {
      share += fragmentation_trace(state.range(0) != 0, static_cast<std::uint32_t>(state.range(1)), seed);
    }
    share /= 3;
  }
  state.counters["largest_free_share"] = share;
}
BENCHMARK(BM_Fragmentation)
    ->ArgNames({"cache_like", "out_of_order_one_in"})
    ->Args({1, 0})
    ->Args({1, 10})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbra::core
