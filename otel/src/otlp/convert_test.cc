/*
 * Tests the conversion of metrics snapshots to OTLP requests. One test records through a real
 * MeterProvider and converts what it collects, one builds a snapshot by hand to reach edge values,
 * and one fills the same request twice. The first two go through convert(), which serializes and
 * parses the request, so their checks apply to the decoded message.
 */
#include "otel/src/otlp/convert.h"

#include <limits>

#include <gtest/gtest.h>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "otel/src/metrics/meter_provider.h"

namespace nimbra::otel::otlp {
namespace {

namespace pb_collector = opentelemetry::proto::collector::metrics::v1;
namespace pb_metrics = opentelemetry::proto::metrics::v1;
namespace pb_common = opentelemetry::proto::common::v1;

// Returns the first match in any scope, or null, so callers assert on the pointer before using it.
// It points into `request` and is valid only as long as that message lives.
const pb_metrics::Metric* find(const pb_collector::ExportMetricsServiceRequest& request, std::string_view name) {
  for (const auto& rm : request.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) {
      for (const auto& m : sm.metrics()) {
        if (m.name() == name) return &m;
      }
    }
  }
  return nullptr;
}

// For string attributes only: string_value() yields an empty string for other types. The map is
// returned by value, so a test can index the result directly, and a missing key reads as empty and
// fails the comparison.
std::map<std::string, std::string> attributes_of(
    const google::protobuf::RepeatedPtrField<pb_common::KeyValue>& attributes) {
  std::map<std::string, std::string> out;
  for (const auto& kv : attributes) out[kv.key()] = kv.value().string_value();
  return out;
}

pb_collector::ExportMetricsServiceRequest convert(const ResourceMetrics& metrics) {
  pb_collector::ExportMetricsServiceRequest request;
  fill_export_request(metrics, request);
  // What goes on the wire decodes to the same message.
  pb_collector::ExportMetricsServiceRequest decoded;
  // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(decoded.ParseFromString(request.SerializeAsString()));
  return decoded;
}

// Covers the path from instruments through a collection to the decoded request, with each
// instrument kind present.
TEST(OtlpConvert, EveryInstrumentKindFromACollection) {
  auto provider = MeterProvider::create();
  const Meter meter = provider->meter("nimbra-core", "1.2");
  meter.create_u64_counter("requests", {.description = "all requests", .unit = "1"})
      .add(7, {{"method", "save"}});
  meter.create_i64_up_down_counter("inflight", {.description = "in flight", .unit = "{request}"}).add(-3);
  meter.create_f64_histogram("latency", {.description = "latency", .unit = "s", .boundaries = {0.1, 1.0}})
      .record(0.5, {{"method", "load"}});
  // Requests the same instrument again with an identical definition. Both records must land in one
  // storage and, with equal attributes, in one cell, which the single data point with a count of 2
  // confirms below.
  meter.create_f64_histogram("latency", {.description = "latency", .unit = "s", .boundaries = {0.1, 1.0}})
      .record(3.0, {{"method", "load"}});
  (void)meter.create_f64_observable_gauge("ratio", {.description = "a ratio"},
                                          [](F64Observer& o) { o.observe(0.25, {{"window", "15m"}}); });
  (void)meter.create_u64_observable_gauge("total", {}, [](U64Observer& o) { o.observe(42); });
  // Collecting runs the two gauge callbacks. The instrument handles above were temporaries and are
  // already gone, so the values must come from what the provider keeps.
  const auto request = convert(provider->collect());

  ASSERT_EQ(request.resource_metrics_size(), 1);
  const auto& rm = request.resource_metrics(0);
  // The test configures no service name, so this is the provider's default.
  EXPECT_EQ(attributes_of(rm.resource().attributes())["service.name"], "unknown_service");
  ASSERT_EQ(rm.scope_metrics_size(), 1);
  EXPECT_EQ(rm.scope_metrics(0).scope().name(), "nimbra-core");
  EXPECT_EQ(rm.scope_metrics(0).scope().version(), "1.2");
  // Registration order is kept.
  ASSERT_EQ(rm.scope_metrics(0).metrics_size(), 5);
  // Six create calls give five metrics, because the histogram was requested twice. Checking the
  // first and last names pins the order.
  EXPECT_EQ(rm.scope_metrics(0).metrics(0).name(), "requests");
  EXPECT_EQ(rm.scope_metrics(0).metrics(4).name(), "total");

  const auto* requests = find(request, "requests");
  ASSERT_TRUE(requests && requests->has_sum());
  EXPECT_EQ(requests->description(), "all requests");
  EXPECT_EQ(requests->unit(), "1");
  EXPECT_TRUE(requests->sum().is_monotonic());
  EXPECT_EQ(requests->sum().aggregation_temporality(), pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  ASSERT_EQ(requests->sum().data_points_size(), 1);
  const auto& point = requests->sum().data_points(0);
  // The case is checked as well as the value, since as_int() returns 0 rather than failing when
  // another member of the oneof is set.
  EXPECT_EQ(point.value_case(), pb_metrics::NumberDataPoint::kAsInt);
  EXPECT_EQ(point.as_int(), 7);
  EXPECT_EQ(attributes_of(point.attributes())["method"], "save");
  EXPECT_GT(point.start_time_unix_nano(), 0u);
  // Equality is allowed: the clock may not have advanced between creating the instrument and
  // collecting.
  EXPECT_GE(point.time_unix_nano(), point.start_time_unix_nano());

  const auto* inflight = find(request, "inflight");
  ASSERT_TRUE(inflight && inflight->has_sum());
  // An up-down counter is also sent as a Sum; this flag is what distinguishes it from a counter,
  // and its total may be negative.
  EXPECT_FALSE(inflight->sum().is_monotonic());
  EXPECT_EQ(inflight->sum().aggregation_temporality(), pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  EXPECT_EQ(inflight->sum().data_points(0).as_int(), -3);

  const auto* latency = find(request, "latency");
  ASSERT_TRUE(latency && latency->has_histogram());
  EXPECT_EQ(latency->unit(), "s");
  EXPECT_EQ(latency->histogram().aggregation_temporality(), pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  ASSERT_EQ(latency->histogram().data_points_size(), 1);
  const auto& h = latency->histogram().data_points(0);
  EXPECT_EQ(h.count(), 2u);
  EXPECT_TRUE(h.has_sum());
  EXPECT_DOUBLE_EQ(h.sum(), 3.5);
  EXPECT_EQ(std::vector<double>(h.explicit_bounds().begin(), h.explicit_bounds().end()),
            (std::vector<double>{0.1, 1.0}));
  // With bounds 0.1 and 1.0, the value 0.5 falls in the middle bucket and 3.0 in the one above the
  // last bound. These are counts per bucket; cumulative counts would read 0, 1, 2.
  EXPECT_EQ(std::vector<std::uint64_t>(h.bucket_counts().begin(), h.bucket_counts().end()),
            (std::vector<std::uint64_t>{0, 1, 1}));
  ASSERT_TRUE(h.has_min() && h.has_max());
  EXPECT_DOUBLE_EQ(h.min(), 0.5);
  EXPECT_DOUBLE_EQ(h.max(), 3.0);

  const auto* ratio = find(request, "ratio");
  ASSERT_TRUE(ratio && ratio->has_gauge());
  ASSERT_EQ(ratio->gauge().data_points_size(), 1);
  // A floating-point gauge must use as_double, while the unsigned gauge "total" below goes out as
  // an integer.
  EXPECT_EQ(ratio->gauge().data_points(0).value_case(), pb_metrics::NumberDataPoint::kAsDouble);
  EXPECT_DOUBLE_EQ(ratio->gauge().data_points(0).as_double(), 0.25);
  EXPECT_EQ(attributes_of(ratio->gauge().data_points(0).attributes())["window"], "15m");

  const auto* total = find(request, "total");
  ASSERT_TRUE(total && total->has_gauge());
  EXPECT_EQ(total->gauge().data_points(0).as_int(), 42);
}

// Builds the snapshot by hand to combine what one instrument does not produce: delta temporality,
// points of different number types in a single sum, and a histogram point without values.
TEST(OtlpConvert, ValuesAndAttributesKeepTheirTypes) {
  ResourceMetrics metrics;
  metrics.resource.attributes = AttributeSet{{"service.name", "nimbo-engine-server"}, {"pid", std::int64_t{7}}};
  metrics.resource.schema_url = "https://opentelemetry.io/schemas/1.21.0";
  Metric metric{.name = "values", .description = "", .unit = "", .kind = InstrumentKind::kCounter, .data = {}};
  SumData sum{.temporality = Temporality::kDelta, .monotonic = true, .points = {}};
  // One attribute for each value type that fill_attributes() distinguishes.
  const AttributeSet all_types{{"text", "a"}, {"int", std::int64_t{-2}}, {"float", 1.5}, {"flag", true}};
  // The largest unsigned value, which does not fit as_int. The next point holds 2^63 - 1, the
  // largest that does, followed by the smallest signed value and a plain double.
  sum.points.push_back({.attributes = all_types, .start_time_unix_nano = 1, .time_unix_nano = 2,
                        .value = std::numeric_limits<std::uint64_t>::max()});
  sum.points.push_back({.attributes = {}, .start_time_unix_nano = 1, .time_unix_nano = 2,
                        .value = std::uint64_t{std::numeric_limits<std::int64_t>::max()}});
  sum.points.push_back({.attributes = {}, .start_time_unix_nano = 1, .time_unix_nano = 2,
                        .value = std::numeric_limits<std::int64_t>::min()});
  sum.points.push_back({.attributes = {}, .start_time_unix_nano = 1, .time_unix_nano = 2, .value = 2.5});
  metric.data = sum;
  // One bound and two zero buckets, with a count of 0 and neither minimum nor maximum.
  Metric empty_histogram{.name = "h", .description = "", .unit = "", .kind = InstrumentKind::kHistogram,
                         .data = HistogramData{.temporality = Temporality::kCumulative,
                                               .points = {{.attributes = {}, .start_time_unix_nano = 1,
                                                           .time_unix_nano = 2, .count = 0, .sum = 0,
                                                           .explicit_bounds = {1.0},
                                                           .bucket_counts = {0, 0}, .min = {}, .max = {}}}}};
  metrics.scope_metrics.push_back(ScopeMetrics{
      .scope = {.name = "s", .version = "", .schema_url = "https://scope.example/1"},
      .metrics = {metric, empty_histogram}});
  const auto request = convert(metrics);

  const auto& rm = request.resource_metrics(0);
  // The resource and the scope carry different schema URLs, so writing one in the other's place
  // would fail here or two lines below.
  EXPECT_EQ(rm.schema_url(), "https://opentelemetry.io/schemas/1.21.0");
  ASSERT_EQ(rm.resource().attributes_size(), 2);
  EXPECT_EQ(rm.scope_metrics(0).schema_url(), "https://scope.example/1");

  const auto& s = rm.scope_metrics(0).metrics(0).sum();
  EXPECT_EQ(s.aggregation_temporality(), pb_metrics::AGGREGATION_TEMPORALITY_DELTA);
  ASSERT_EQ(s.data_points_size(), 4);
  // Beyond the signed range: a double, never a negative integer.
  EXPECT_EQ(s.data_points(0).value_case(), pb_metrics::NumberDataPoint::kAsDouble);
  // The literal is not exactly representable either: it rounds to 2^64, just as the conversion of
  // 2^64 - 1 does, so the two agree.
  EXPECT_DOUBLE_EQ(s.data_points(0).as_double(), 18446744073709551615.0);
  // Also proves that the integer member is set, because as_int() would return 0 for a point stored
  // as a double.
  EXPECT_EQ(s.data_points(1).as_int(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(s.data_points(2).as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_DOUBLE_EQ(s.data_points(3).as_double(), 2.5);

  // Keeps whole AnyValue messages, unlike attributes_of(), so the types can be checked too.
  // Looking them up by key makes the test independent of the order in which the set stores its
  // entries.
  std::map<std::string, pb_common::AnyValue> attrs;
  for (const auto& kv : s.data_points(0).attributes()) attrs[kv.key()] = kv.value();
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs["text"].string_value(), "a");
  // The case matters here: a number sent as text or as a double would otherwise show up only as a
  // default value.
  EXPECT_EQ(attrs["int"].value_case(), pb_common::AnyValue::kIntValue);
  EXPECT_EQ(attrs["int"].int_value(), -2);
  EXPECT_EQ(attrs["float"].value_case(), pb_common::AnyValue::kDoubleValue);
  EXPECT_DOUBLE_EQ(attrs["float"].double_value(), 1.5);
  EXPECT_EQ(attrs["flag"].value_case(), pb_common::AnyValue::kBoolValue);
  EXPECT_TRUE(attrs["flag"].bool_value());

  // A histogram without values has no min and max.
  const auto& hp = rm.scope_metrics(0).metrics(1).histogram().data_points(0);
  EXPECT_EQ(hp.count(), 0u);
  EXPECT_FALSE(hp.has_min());
  EXPECT_FALSE(hp.has_max());
  // The bucket layout is sent even when all counts are zero.
  EXPECT_EQ(hp.bucket_counts_size(), 2);
}

// An empty snapshot still yields one ResourceMetrics, without scopes. If the second fill appended
// instead of replacing, the size would be 2.
TEST(OtlpConvert, RefillReplacesThePreviousContent) {
  ResourceMetrics metrics;
  pb_collector::ExportMetricsServiceRequest request;
  fill_export_request(metrics, request);
  fill_export_request(metrics, request);
  EXPECT_EQ(request.resource_metrics_size(), 1);
}

}  // namespace
}  // namespace nimbra::otel::otlp
