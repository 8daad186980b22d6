// Cost of the hit-rate trackers per block hash.
//
// BM_SteadyClockNow   baseline: one monotonic clock read (every record pays one)
// BM_HllInsert        one sketch insert of a 32-byte hash
// BM_RecordHashes     MultiWindowHllTracker::record_hashes over three windows
//                     (15 min, 1 h, 1 day; p = 14), for batches of 1, 64, 1024
// BM_Metrics          one metrics() read of the three windows (steady state)
//
// The recording benchmarks report "per_hash" (seconds per hash). After the table a
// summary prints the per-hash figures and the ratio of record_hashes to its
// floor, 3 x (clock read + insert).
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/src/hll/hyper_log_log.h"
#include "common/src/hll/multi_window_hll_tracker.h"

namespace {

using nimbra::common::hll::HllWindow;
using nimbra::common::hll::HyperLogLog;
using nimbra::common::hll::MultiWindowHllTracker;
using namespace std::chrono_literals;

const std::vector<std::vector<std::uint8_t>>& sample_hashes() {
  static const auto hashes = [] {
    std::mt19937_64 rng(42);
    std::vector<std::vector<std::uint8_t>> out(4096, std::vector<std::uint8_t>(32));
    for (auto& h : out) {
      for (auto& b : h) b = static_cast<std::uint8_t>(rng());
    }
    return out;
  }();
  return hashes;
}

void set_per_hash(benchmark::State& state, double hashes_per_iteration) {
  state.counters["per_hash"] = benchmark::Counter(
      hashes_per_iteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * hashes_per_iteration));
}

void BM_SteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  set_per_hash(state, 1);
}
BENCHMARK(BM_SteadyClockNow);

void BM_HllInsert(benchmark::State& state) {
  const auto& hashes = sample_hashes();
  HyperLogLog hll(14);
  std::size_t i = 0;
  for (auto _ : state) {
    hll.insert(hashes[i++ & 4095]);
    benchmark::ClobberMemory();
  }
  set_per_hash(state, 1);
}
BENCHMARK(BM_HllInsert);

const std::vector<HllWindow> kWindows = {{"15m", 15min}, {"1h", 1h}, {"1d", 24h}};

void BM_RecordHashes(benchmark::State& state) {
  const auto& hashes = sample_hashes();
  const auto batch = static_cast<std::size_t>(state.range(0));
  MultiWindowHllTracker tracker(kWindows, 14);
  std::size_t offset = 0;
  for (auto _ : state) {
    const std::span<const std::vector<std::uint8_t>> slice(hashes.data() + offset, batch);
    tracker.record_hashes(slice);
    offset = (offset + batch) % (hashes.size() - batch + 1);
  }
  set_per_hash(state, static_cast<double>(batch));
}
BENCHMARK(BM_RecordHashes)->Arg(1)->Arg(64)->Arg(1024);

void BM_Metrics(benchmark::State& state) {
  MultiWindowHllTracker tracker(kWindows, 14);
  tracker.record_hashes(sample_hashes());
  for (auto _ : state) benchmark::DoNotOptimize(tracker.metrics());
}
BENCHMARK(BM_Metrics);

// Console output plus the per-hash figure of every run, for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find("per_hash");
      if (it != run.counters.end()) per_hash_ns_[run.benchmark_name()] = it->second.value * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& per_hash_ns() const { return per_hash_ns_; }

 private:
  std::map<std::string, double> per_hash_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& ns = reporter.per_hash_ns();
  const auto get = [&ns](const std::string& name) {
    const auto it = ns.find(name);
    return it == ns.end() ? 0.0 : it->second;
  };
  const double clock = get("BM_SteadyClockNow");
  const double insert = get("BM_HllInsert");
  const double floor = 3 * (clock + insert);
  fmt::print("\nsummary (ns per hash)\n");
  fmt::print("  clock read (baseline)            {:8.2f}\n", clock);
  fmt::print("  HyperLogLog::insert              {:8.2f}\n", insert);
  for (const char* batch : {"1", "64", "1024"}) {
    const double record = get(fmt::format("BM_RecordHashes/{}", batch));
    if (record == 0 || floor == 0) continue;
    fmt::print("  record_hashes, 3 windows, batch {:>4} {:8.2f}  ({:.2f}x of 3 x (clock + insert))\n",
               batch, record, record / floor);
  }
  return 0;
}
