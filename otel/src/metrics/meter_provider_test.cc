/*
 * Exercises the provider through its public interface: a test makes instruments, records through
 * the handles, calls collect() and inspects the returned snapshot. The helpers at the top look up
 * metrics and points and return references or pointers into that snapshot, so it has to outlive
 * them. Tests of the process-wide provider use a fixture that resets it, while the others each
 * build a provider of their own and share no state.
 */
#include "otel/src/metrics/meter_provider.h"

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "otel/src/metrics/global.h"

namespace nimbra::otel {
namespace {

// Looks up a metric that the test expects to exist. A missing one is recorded as a failure, and
// the static empty Metric gives the caller a valid reference, so the test can run on instead of
// dereferencing null.
const Metric& metric_named(const ResourceMetrics& snapshot, std::string_view name) {
  const Metric* metric = find_metric(snapshot, name);
  if (metric == nullptr) {
    ADD_FAILURE() << "no metric " << name;
    static const Metric none;
    return none;
  }
  return *metric;
}

// Gives sums and gauges one access path, since both hold NumberDataPoint lists. A histogram
// matches neither alternative, so it records a failure and yields the static empty list.
const std::vector<NumberDataPoint>& number_points(const Metric& metric) {
  static const std::vector<NumberDataPoint> none;
  if (const auto* sum = std::get_if<SumData>(&metric.data)) return sum->points;
  if (const auto* gauge = std::get_if<GaugeData>(&metric.data)) return gauge->points;
  ADD_FAILURE() << metric.name << " has no number points";
  return none;
}

// Finds a point by its whole attribute set, so tests need not depend on the order of points.
// Returns null when no set matches; callers have to check before dereferencing.
const NumberDataPoint* point_with(const Metric& metric, const AttributeSet& attributes) {
  for (const auto& point : number_points(metric)) {
    if (point.attributes == attributes) return &point;
  }
  return nullptr;
}

TEST(MeterProvider, EqualAttributeSetsAggregateTogether) {
  auto provider = MeterProvider::create();
  auto counter = provider->meter("test").create_u64_counter("requests");
  counter.add(1, {{"method", "save"}, {"status", "ok"}});
  // The same pairs as in the line above, in the other order. Both calls must reach one point,
  // giving 1 + 2 = 3.
  counter.add(2, {{"status", "ok"}, {"method", "save"}});
  counter.add(4, {{"method", "load"}, {"status", "ok"}});
  counter.add(8);

  const auto snapshot = provider->collect();
  const Metric& metric = metric_named(snapshot, "requests");
  // Three points: the save set, the load set and the empty set, which is a set in its own right.
  ASSERT_EQ(number_points(metric).size(), 3u);
  const auto* save = point_with(metric, {{"method", "save"}, {"status", "ok"}});
  const auto* load = point_with(metric, {{"method", "load"}, {"status", "ok"}});
  const auto* none = point_with(metric, {});
  // Stops the test here if a set is missing, because the lines below dereference all three
  // pointers.
  ASSERT_TRUE(save && load && none);
  EXPECT_EQ(std::get<std::uint64_t>(save->value), 3u);
  EXPECT_EQ(std::get<std::uint64_t>(load->value), 4u);
  EXPECT_EQ(std::get<std::uint64_t>(none->value), 8u);
}

TEST(MeterProvider, SnapshotIsCumulativeWithFixedStartTime) {
  auto provider = MeterProvider::create();
  auto meter = provider->meter("scope", "1.2.3");
  auto counter = meter.create_u64_counter("c", {.description = "d", .unit = "bytes"});
  auto updown = meter.create_i64_up_down_counter("u");
  counter.add(5);
  updown.add(-3);

  const auto first = provider->collect();
  // Recorded after the first collection, to show that collecting does not reset the totals: the
  // counter must read 5 + 5 = 10 and the up-down counter -3 + 1 = -2.
  counter.add(5);
  updown.add(1);
  const auto second = provider->collect();

  EXPECT_EQ(second.resource.attributes, default_resource().attributes);
  ASSERT_EQ(second.scope_metrics.size(), 1u);
  EXPECT_EQ(second.scope_metrics[0].scope.name, "scope");
  EXPECT_EQ(second.scope_metrics[0].scope.version, "1.2.3");

  const Metric& c = metric_named(second, "c");
  EXPECT_EQ(c.kind, InstrumentKind::kCounter);
  EXPECT_EQ(c.description, "d");
  EXPECT_EQ(c.unit, "bytes");
  const auto& sum = std::get<SumData>(c.data);
  EXPECT_TRUE(sum.monotonic);
  EXPECT_EQ(sum.temporality, Temporality::kCumulative);
  EXPECT_EQ(std::get<std::uint64_t>(sum.points.at(0).value), 10u);

  const auto& first_point = std::get<SumData>(metric_named(first, "c").data).points.at(0);
  // Both snapshots must report the same start time, while the collection time may only move
  // forward. The last check orders the two: the shared start cannot lie after the first
  // collection.
  EXPECT_EQ(sum.points[0].start_time_unix_nano, first_point.start_time_unix_nano);
  EXPECT_GE(sum.points[0].time_unix_nano, first_point.time_unix_nano);
  EXPECT_LE(sum.points[0].start_time_unix_nano, first_point.time_unix_nano);

  const Metric& u = metric_named(second, "u");
  EXPECT_EQ(u.kind, InstrumentKind::kUpDownCounter);
  EXPECT_FALSE(std::get<SumData>(u.data).monotonic);
  EXPECT_EQ(std::get<std::int64_t>(number_points(u).at(0).value), -2);
}

TEST(MeterProvider, InstrumentsWithoutMeasurementsAreLeftOut) {
  auto provider = MeterProvider::create();
  auto meter = provider->meter("test");
  auto unused = meter.create_u64_counter("unused");
  auto used = meter.create_u64_counter("used");
  used.add(0);
  const auto snapshot = provider->collect();
  EXPECT_EQ(find_metric(snapshot, "unused"), nullptr);
  ASSERT_NE(find_metric(snapshot, "used"), nullptr);  // add(0) still makes a point
}

TEST(MeterProvider, HistogramBucketsAreInclusiveOfTheirUpperBound) {
  auto provider = MeterProvider::create();
  auto histogram = provider->meter("test").create_f64_histogram(
      "latency", {.unit = "s", .boundaries = {0.5, 0.1, 1.0, 0.5}});  // sorted, deduplicated
  for (double v : {0.1, 0.3, 0.5, 0.7, 2.0, -1.0}) histogram.record(v);
  histogram.record(std::numeric_limits<double>::quiet_NaN());       // dropped
  histogram.record(std::numeric_limits<double>::infinity());        // dropped

  const auto snapshot = provider->collect();
  const auto& data = std::get<HistogramData>(metric_named(snapshot, "latency").data);
  ASSERT_EQ(data.points.size(), 1u);
  const auto& point = data.points[0];
  EXPECT_EQ(point.explicit_bounds, (std::vector<double>{0.1, 0.5, 1.0}));
  // With bounds 0.1, 0.5 and 1.0, the values -1.0 and 0.1 fall in the first bucket, 0.3 and 0.5 in
  // the second, 0.7 in the third and 2.0 in the last, which has no upper bound. That is why there
  // is one more count than there are bounds.
  EXPECT_EQ(point.bucket_counts, (std::vector<std::uint64_t>{2, 2, 1, 1}));
  // Eight values were recorded, and the NaN and the infinity must not count. Had either got in,
  // the sum and the maximum below would be spoilt as well.
  EXPECT_EQ(point.count, 6u);
  EXPECT_DOUBLE_EQ(point.sum, 0.1 + 0.3 + 0.5 + 0.7 + 2.0 - 1.0);
  EXPECT_EQ(point.min, -1.0);
  EXPECT_EQ(point.max, 2.0);
}

TEST(MeterProvider, HistogramWithoutBoundsUsesTheDefaultBounds) {
  auto provider = MeterProvider::create();
  provider->meter("test").create_f64_histogram("h").record(7);
  const auto snapshot = provider->collect();
  const auto& point = std::get<HistogramData>(metric_named(snapshot, "h").data).points.at(0);
  EXPECT_EQ(point.explicit_bounds, default_histogram_boundaries());
  // Index 0 holds values up to 0 and index 1 those above 0 up to 5, so 7 lands at index 2.
  EXPECT_EQ(point.bucket_counts.at(2), 1u);  // (5, 10]
}

TEST(MeterProvider, GaugeCallbacksReportAtEachCollection) {
  auto provider = MeterProvider::create();
  auto meter = provider->meter("test");
  std::atomic<std::uint64_t> current{7};
  meter.create_u64_observable_gauge("qps", {.description = "queue pairs"},
                                    [&](U64Observer& observer) { observer.observe(current.load()); });
  meter.create_f64_observable_gauge("cardinality", {}, [](F64Observer& observer) {
    observer.observe(1.5, {{"window", "15m"}});
    observer.observe(2.5, {{"window", "1h"}});
    observer.observe(3.5, {{"window", "15m"}});  // the last value for a set wins
  });
  // A callback that observes nothing must leave its gauge out of the snapshot altogether, rather
  // than export it with no points.
  meter.create_i64_observable_gauge("silent", {}, [](I64Observer&) {});

  auto snapshot = provider->collect();
  const Metric& qps = metric_named(snapshot, "qps");
  EXPECT_EQ(qps.kind, InstrumentKind::kObservableGauge);
  EXPECT_EQ(std::get<std::uint64_t>(number_points(qps).at(0).value), 7u);
  const Metric& cardinality = metric_named(snapshot, "cardinality");
  // Three observations but two sets: "15m" is reported as 1.5 and then 3.5, and keeps its first
  // position with the later value, while "1h" stays second with 2.5.
  ASSERT_EQ(number_points(cardinality).size(), 2u);
  EXPECT_EQ(number_points(cardinality)[0].attributes, (AttributeSet{{"window", "15m"}}));
  EXPECT_EQ(std::get<double>(number_points(cardinality)[0].value), 3.5);
  EXPECT_EQ(std::get<double>(number_points(cardinality)[1].value), 2.5);
  EXPECT_EQ(find_metric(snapshot, "silent"), nullptr);

  // The callback captured this variable by reference, so the next collection must read 9 without
  // any further call on the gauge.
  current = 9;
  // Replaces the snapshot that qps and cardinality refer into. Neither may be used from here on,
  // so the metric is looked up afresh below.
  snapshot = provider->collect();
  EXPECT_EQ(std::get<std::uint64_t>(number_points(metric_named(snapshot, "qps")).at(0).value), 9u);
}

TEST(MeterProvider, ThrowingGaugeCallbackLosesOnlyItsOwnObservations) {
  auto provider = MeterProvider::create();
  auto meter = provider->meter("test");
  meter.create_u64_observable_gauge("bad", {}, [](U64Observer& observer) {
    // Observed before the throw on purpose: the test expects this value to be discarded too, not
    // exported as a partial result.
    observer.observe(1);
    throw std::runtime_error("broken");
  });
  meter.create_u64_observable_gauge("good", {}, [](U64Observer& observer) { observer.observe(2); });
  const auto snapshot = provider->collect();
  EXPECT_EQ(find_metric(snapshot, "bad"), nullptr);
  // Registered after the throwing gauge, so finding it shows that the exception did not end the
  // collection.
  EXPECT_NE(find_metric(snapshot, "good"), nullptr);
}

TEST(MeterProvider, ShutdownReleasesGaugeCallbacksAndEndsCollection) {
  auto provider = MeterProvider::create();
  auto held = std::make_shared<int>(1);
  provider->meter("test").create_u64_observable_gauge(
      "g", {}, [held](U64Observer& observer) { observer.observe(static_cast<std::uint64_t>(*held)); });
  // One reference is the local variable and the other is the copy inside the registered callback.
  // The temporary meter and gauge handles are gone by now, so it is the provider's side that keeps
  // the callback alive.
  EXPECT_EQ(held.use_count(), 2);
  provider->shutdown();
  // Back to the local reference alone while the provider still exists, so the release comes from
  // shutdown() and not from destruction.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_TRUE(provider->collect().scope_metrics.empty());
  EXPECT_FALSE(provider->meter("test").create_u64_counter("late").enabled());
}

TEST(MeterProvider, DestroyingTheProviderReleasesGaugeCallbacks) {
  auto held = std::make_shared<int>(1);
  {
    auto provider = MeterProvider::create();
    provider->meter("test").create_u64_observable_gauge("g", {}, [held](U64Observer&) {});
    // The inner scope ends right after this, dropping the only provider reference without an
    // explicit shutdown(); the count must then fall to 1.
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 1);
}

TEST(MeterProvider, SameNameAndDefinitionSharesOneAggregation) {
  auto provider = MeterProvider::create();
  auto meter = provider->meter("test");
  meter.create_u64_counter("hits", {.unit = "1"}).add(1);
  // Asks the provider for the meter again and changes the case of the name, so both lookups are
  // tested. The total must be 1 + 2 = 3.
  provider->meter("test").create_u64_counter("HITS", {.unit = "1"}).add(2);
  const auto snapshot = provider->collect();
  ASSERT_EQ(snapshot.scope_metrics.size(), 1u);
  ASSERT_EQ(snapshot.scope_metrics[0].metrics.size(), 1u);
  // The lookup compares case exactly, so finding "hits" also shows that the first spelling is the
  // one exported.
  EXPECT_EQ(std::get<std::uint64_t>(number_points(metric_named(snapshot, "hits")).at(0).value), 3u);
}

TEST(MeterProvider, SameNameWithAnotherDefinitionIsAnotherInstrument) {
  auto provider = MeterProvider::create();
  auto meter = provider->meter("test");
  meter.create_u64_counter("x", {.unit = "s"}).add(1);
  // Differs from the first counter in its unit alone, which is enough to make it a separate
  // instrument.
  meter.create_u64_counter("x", {.unit = "ms"}).add(2);
  EXPECT_EQ(provider->collect().scope_metrics.at(0).metrics.size(), 2u);
}

TEST(MeterProvider, InvalidInstrumentNamesGiveInertInstruments) {
  auto provider = MeterProvider::create();
  auto meter = provider->meter("test");
  for (const char* name : {"", "1abc", "has space", "semi;colon", "\xc3\xa9"}) {
    auto counter = meter.create_u64_counter(name);
    EXPECT_FALSE(counter.enabled()) << name;
    // Recording through an inert handle must be harmless and leave nothing behind, as the empty
    // collection at the end confirms.
    counter.add(1);
  }
  EXPECT_TRUE(meter.create_u64_counter("a.b-c/d_e").enabled());
  // The valid counter above was registered but never recorded to, so it adds no metric and the
  // scope is left out.
  EXPECT_TRUE(provider->collect().scope_metrics.empty());
}

TEST(MeterProvider, AttributeSetsBeyondTheLimitShareTheOverflowPoint) {
  auto provider = MeterProvider::create();
  auto counter = provider->meter("test").create_u64_counter("wide");
  // Goes past the limit by ten, so that several sets have to share the overflow point.
  const std::size_t total = kCardinalityLimit + 10;
  for (std::size_t i = 0; i < total; ++i) counter.add(1, {{"id", static_cast<std::int64_t>(i)}});
  counter.add(1, {{"id", std::int64_t{0}}});  // a set seen before the limit keeps its point

  const auto snapshot = provider->collect();
  const auto& points = number_points(metric_named(snapshot, "wide"));
  // The overflow point counts towards the limit, which leaves room for kCardinalityLimit - 1
  // ordinary sets.
  EXPECT_EQ(points.size(), kCardinalityLimit);
  std::uint64_t sum = 0;
  for (const auto& p : points) sum += std::get<std::uint64_t>(p.value);
  // Nothing is lost by overflowing: the loop adds 1 for each of total sets, and the repeated id 0
  // adds one more.
  EXPECT_EQ(sum, total + 1);
  const auto& overflow = points.back();
  EXPECT_EQ(overflow.attributes, (AttributeSet{{"otel.metric.overflow", true}}));
  // With total at the limit plus 10, the overflow point collects (limit + 10) - (limit - 1) = 11
  // measurements.
  EXPECT_EQ(std::get<std::uint64_t>(overflow.value), total - (kCardinalityLimit - 1));
  // The first point is id 0, recorded once in the loop and once after the limit was reached, hence
  // 2.
  EXPECT_EQ(std::get<std::uint64_t>(points.front().value), 2u);
}

TEST(MeterProvider, ConcurrentRecordingLosesNothing) {
  auto provider = MeterProvider::create();
  auto meter = provider->meter("test");
  auto counter = meter.create_u64_counter("c");
  auto histogram = meter.create_f64_histogram("h", {.boundaries = {1.0}});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while threads are starting. The
    // other locals are captured by reference, which holds because all threads are joined before
    // the test ends.
    threads.emplace_back([&, t] {
      const AttributeSet mine{{"thread", std::int64_t{t}}};
      for (int i = 0; i < kPerThread; ++i) {
        counter.add(1);
        counter.add(1, mine);
        counter.add(1, {{"shared", "yes"}});  // all threads race to create this set
        histogram.record(i % 2 == 0 ? 0.5 : 2.0);
      }
    });
  }
  for (auto& t : threads) t.join();

  const auto snapshot = provider->collect();
  const Metric& c = metric_named(snapshot, "c");
  // Six points for four threads: the empty set, the shared set and one set for each thread.
  ASSERT_EQ(number_points(c).size(), kThreads + 2u);
  for (const auto& point : number_points(c)) {
    // The empty set is tested first, since it has no entry 0 to read. The empty and shared sets
    // get 4 * 20000 = 80000, and each thread's own set gets 20000.
    const std::uint64_t expected = point.attributes.empty() || point.attributes.entries()[0].key == "shared"
                                       ? kThreads * kPerThread
                                       : kPerThread;
    EXPECT_EQ(std::get<std::uint64_t>(point.value), expected);
  }
  const auto& h = std::get<HistogramData>(metric_named(snapshot, "h").data).points.at(0);
  EXPECT_EQ(h.count, std::uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(h.bucket_counts[0], h.bucket_counts[1]);
  // Half of the 80000 values are 0.5 and half are 2.0, so the sum is 40000 * 2.5 = 100000. Both
  // values are exact in binary, so the order in which threads add them does not change the result.
  EXPECT_DOUBLE_EQ(h.sum, kThreads * kPerThread / 2 * 2.5);
}

TEST(MeterProvider, MeterOfTheSameScopeIsShared) {
  auto provider = MeterProvider::create();
  provider->meter("a", "1").create_u64_counter("x").add(1);
  provider->meter("a", "1").create_u64_counter("y").add(1);
  provider->meter("a", "2").create_u64_counter("x").add(1);
  const auto snapshot = provider->collect();
  // The two requests for version "1" share a scope that holds x and y. Version "2" makes a second
  // scope, which comes after it because scopes follow creation order.
  ASSERT_EQ(snapshot.scope_metrics.size(), 2u);
  EXPECT_EQ(snapshot.scope_metrics[0].metrics.size(), 2u);
  EXPECT_EQ(snapshot.scope_metrics[1].scope.version, "2");
}

// ---- the global provider ----

class GlobalProvider : public ::testing::Test {
 protected:
  // The global provider outlives a single test, so it is reset here to keep one test's provider
  // from leaking into the next.
  void TearDown() override { set_global_meter_provider(nullptr); }
};

TEST_F(GlobalProvider, DefaultIsInertAndRecordsNothing) {
  auto provider = global_meter_provider();
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(provider->inert());
  auto meter = global_meter("nimbra-core");
  EXPECT_FALSE(meter.enabled());
  auto counter = meter.create_u64_counter("c");
  auto histogram = meter.create_f64_histogram("h");
  bool called = false;
  // The flag would be set if the callback ever ran. An inert meter must drop it, so it is still
  // false after the collection below.
  auto gauge = meter.create_u64_observable_gauge("g", {}, [&](U64Observer&) { called = true; });
  EXPECT_FALSE(counter.enabled());
  EXPECT_FALSE(histogram.enabled());
  EXPECT_FALSE(gauge.enabled());
  counter.add(1);
  histogram.record(1.0);
  EXPECT_TRUE(provider->collect().scope_metrics.empty());
  EXPECT_FALSE(called);
}

TEST_F(GlobalProvider, InstrumentsStayBoundToTheProviderCurrentAtCreation) {
  // Created while the inert provider is current. Installing a live provider later must not bring
  // this handle to life, so its add(1) may not show up in either total below.
  auto inert_counter = global_meter("m").create_u64_counter("c");

  auto first = MeterProvider::create();
  set_global_meter_provider(first);
  auto first_counter = global_meter("m").create_u64_counter("c");

  auto second = MeterProvider::create();
  set_global_meter_provider(second);
  auto second_counter = global_meter("m").create_u64_counter("c");

  inert_counter.add(1);
  first_counter.add(10);
  second_counter.add(100);
  EXPECT_EQ(global_meter_provider(), second);

  // The temporary snapshot lives until the end of the full expression, which keeps the references
  // into it valid. A value of 10 shows that neither the inert counter's 1 nor the second counter's
  // 100 arrived here.
  EXPECT_EQ(std::get<std::uint64_t>(number_points(metric_named(first->collect(), "c")).at(0).value), 10u);
  EXPECT_EQ(std::get<std::uint64_t>(number_points(metric_named(second->collect(), "c")).at(0).value), 100u);

  // A replaced and released provider leaves its instruments usable.
  set_global_meter_provider(nullptr);
  EXPECT_TRUE(global_meter_provider()->inert());
  first.reset();
  // There is no value left to check; the call just has to work on the storage that the handle
  // itself keeps alive.
  first_counter.add(1);
}

}  // namespace
}  // namespace nimbra::otel
