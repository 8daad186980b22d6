// The data model of one collection: what a MeterProvider's collect() returns
// and what every exporter (the Prometheus text encoder, an OTLP exporter)
// works from. It follows the OTLP metrics model: a resource, per
// instrumentation scope the metrics in registration order, and per metric its
// data points with their attributes and times.
//
// Aggregation is cumulative: every sum and histogram point covers all
// measurements since its start time, which stays fixed for the life of the
// instrument. Gauge points hold the values observed during this collection.
// Metrics without any data point are left out.
//
// Plain values: no sharing, no locking; a snapshot belongs to its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "otel/src/metrics/attributes.h"

namespace nimbra::otel {

struct Resource {
  AttributeSet attributes;  // e.g. service.name
  std::string schema_url;
};

// The meter's identity: name, optional version and schema URL.
struct InstrumentationScope {
  std::string name;
  std::string version;
  std::string schema_url;
};

enum class InstrumentKind : std::uint8_t {
  kCounter,          // monotonic sum, unsigned 64-bit
  kUpDownCounter,    // non-monotonic sum, signed 64-bit
  kHistogram,        // explicit-bucket histogram, 64-bit float
  kObservableGauge,  // last value observed by a callback
};
std::string_view instrument_kind_name(InstrumentKind kind);

enum class Temporality : std::uint8_t { kCumulative, kDelta };

// The instrument's value type is kept: unsigned counters beyond 2^63 stay
// exact. OTLP carries integers as signed 64-bit (as_int) and floats (as_double).
using NumberValue = std::variant<std::uint64_t, std::int64_t, double>;

struct NumberDataPoint {
  AttributeSet attributes;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t time_unix_nano = 0;
  NumberValue value;
};

struct HistogramDataPoint {
  AttributeSet attributes;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t time_unix_nano = 0;
  std::uint64_t count = 0;  // equals the sum of bucket_counts
  double sum = 0;
  std::vector<double> explicit_bounds;      // ascending upper bounds
  std::vector<std::uint64_t> bucket_counts;  // explicit_bounds.size() + 1, not cumulative
  std::optional<double> min;  // absent when count is 0
  std::optional<double> max;
};

struct SumData {
  Temporality temporality = Temporality::kCumulative;
  bool monotonic = false;
  std::vector<NumberDataPoint> points;
};

struct GaugeData {
  std::vector<NumberDataPoint> points;
};

struct HistogramData {
  Temporality temporality = Temporality::kCumulative;
  std::vector<HistogramDataPoint> points;
};

struct Metric {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::kCounter;
  std::variant<SumData, GaugeData, HistogramData> data;
};

struct ScopeMetrics {
  InstrumentationScope scope;
  std::vector<Metric> metrics;
};

struct ResourceMetrics {
  Resource resource;
  std::vector<ScopeMetrics> scope_metrics;
};

// The first metric of that name in any scope, or null.
const Metric* find_metric(const ResourceMetrics& metrics, std::string_view name);

}  // namespace nimbra::otel
