// Cost of recording into the metrics SDK: ns per counter add and histogram
// record, with and without attributes, on a live and on an inert provider,
// single- and multi-threaded. Each time is also printed as a ratio to the
// baseline run beside it: one relaxed atomic fetch_add on a shared counter
// (the least a thread-safe counter can cost) with the same thread count.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "otel/src/metrics/meter_provider.h"

namespace {

using nimbra::otel::AttributeSet;
using nimbra::otel::MeterProvider;

// Built on the first call, under C++'s guarded static initialisation, so concurrent benchmark
// threads get the same provider. The live benchmarks all create their instruments on it and
// therefore need distinct names: c, c_attr, h and h_attr.
std::shared_ptr<MeterProvider> live_provider() {
  static const auto provider = MeterProvider::create();
  return provider;
}

const std::vector<double>& save_bounds() {
  static const std::vector<double> bounds{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 1.5,
                                          2.0,  3.0,   5.0,  7.5, 10.0, 15.0, 30.0, 60.0};
  return bounds;
}

// One atomic for all benchmark threads, so the four-thread baseline includes the cost of passing
// its cache line between cores.
std::atomic<std::uint64_t> g_baseline{0};

void BM_Baseline_AtomicAdd(benchmark::State& state) {
  for (auto _ : state) g_baseline.fetch_add(1, std::memory_order_relaxed);
}

void BM_Counter_Add(benchmark::State& state) {
  // The static keeps instrument creation out of the timed loop and makes all threads of a run
  // record into the same counter.
  static const auto counter = live_provider()->meter("bench").create_u64_counter("c");
  for (auto _ : state) counter.add(1);
}

void BM_Counter_AddWithAttributes(benchmark::State& state) {
  static const auto counter = live_provider()->meter("bench").create_u64_counter("c_attr");
  // Built once, so the loop pays for recording with a set and not for constructing it.
  static const AttributeSet tiers[] = {{{"tier", "ram"}}, {{"tier", "rdma"}}, {{"tier", "ssd"}}, {{"tier", "miss"}}};
  std::size_t i = 0;
  // The mask needs a power-of-two array length: i = 5 gives 5 & 3 = 1, the rdma set. Each thread
  // counts with its own i.
  for (auto _ : state) counter.add(1, tiers[i++ & 3]);
}

void BM_Counter_AddInert(benchmark::State& state) {
  static const auto counter = MeterProvider::create_inert()->meter("bench").create_u64_counter("c");
  for (auto _ : state) counter.add(1);
}

void BM_Histogram_Record(benchmark::State& state) {
  static const auto histogram =
      live_provider()->meter("bench").create_f64_histogram("h", {.unit = "s", .boundaries = save_bounds()});
  double v = 0.001;
  for (auto _ : state) {
    histogram.record(v);
    v = v > 50 ? 0.001 : v * 1.7;  // walks every bucket
  }
}

void BM_Histogram_RecordWithAttributes(benchmark::State& state) {
  static const auto histogram = live_provider()->meter("bench").create_f64_histogram(
      "h_attr", {.unit = "s", .boundaries = save_bounds()});
  static const AttributeSet attributes{{"method", "save"}, {"status", "ok"}};
  double v = 0.001;
  for (auto _ : state) {
    histogram.record(v, attributes);
    // From 0.001, 21 multiplications reach about 69.1, above the top boundary of 60; that value is
    // recorded once, then v starts over.
    v = v > 50 ? 0.001 : v * 1.7;
  }
}

void BM_Histogram_RecordInert(benchmark::State& state) {
  static const auto histogram = MeterProvider::create_inert()->meter("bench").create_f64_histogram("h");
  for (auto _ : state) histogram.record(0.3);
}

// The explicit Threads calls also put "/threads:1" and "/threads:4" into the run names, which
// PrintRatios needs to pair a run with its baseline.
#define NIMBRA_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(4)
NIMBRA_BENCH(BM_Baseline_AtomicAdd);
NIMBRA_BENCH(BM_Counter_Add);
NIMBRA_BENCH(BM_Counter_AddWithAttributes);
NIMBRA_BENCH(BM_Counter_AddInert);
NIMBRA_BENCH(BM_Histogram_Record);
NIMBRA_BENCH(BM_Histogram_RecordWithAttributes);
NIMBRA_BENCH(BM_Histogram_RecordInert);

// Keeps the per-iteration times and prints them against the baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Aggregate rows such as mean or median are skipped, as are failed runs, so neither can
      // stand in for a measured time.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      order_.push_back(run.benchmark_name());
    }
  }

  // Call it after all runs have been reported, since the baseline is looked up by name and not by
  // position.
  void PrintRatios() const {
    fmt::print("\n{:<52} {:>10} {:>10}\n", "benchmark", "ns/op", "x baseline");
    for (const auto& name : order_) {
      // Takes the suffix, e.g. "/threads:4", to build the baseline's key. A name without it would
      // make substr throw std::out_of_range.
      const auto threads = name.substr(name.find("/threads:"));
      const auto base = times_.find("BM_Baseline_AtomicAdd" + threads);
      const double ns = times_.at(name);
      // A baseline left out by a filter gives ratio 0 instead of a division by zero. With 50 ns
      // against 5 ns it is 10.00.
      const double ratio = base != times_.end() && base->second > 0 ? ns / base->second : 0;
      fmt::print("{:<52} {:>10.2f} {:>10.2f}\n", name, ns, ratio);
    }
  }

 private:
  std::map<std::string, double> times_;
  // Run order, kept apart because the map iterates sorted by name.
  std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so whatever remains is an error and stops
  // the program before a long run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
