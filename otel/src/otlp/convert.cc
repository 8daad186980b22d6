/*
 * Copies a metrics snapshot into the protobuf export request, walking from the resource through
 * scopes and metrics down to data points and attributes. Each helper fills a message its caller
 * has just added, so values are written straight into the request's tree. The types held by the
 * snapshot's variants decide which protobuf field is set. No state is kept between calls.
 */
#include "otel/src/otlp/convert.h"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace nimbra::otel::otlp {
namespace {

namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_metrics = opentelemetry::proto::metrics::v1;

void fill_attributes(const AttributeSet& attributes,
                     google::protobuf::RepeatedPtrField<pb_common::KeyValue>& out) {
  out.Reserve(static_cast<int>(attributes.size()));
  for (const KeyValue& kv : attributes.entries()) {
    pb_common::KeyValue* pb = out.Add();
    pb->set_key(kv.key);
    pb_common::AnyValue* value = pb->mutable_value();
    // The alternative held by the variant selects the setter, and with it the member of AnyValue's
    // oneof that a receiver sees.
    std::visit(
        [value](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            value->set_string_value(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            value->set_int_value(v);
          } else if constexpr (std::is_same_v<T, double>) {
            value->set_double_value(v);
          } else {
            // A new alternative in the attribute value type stops compilation here instead of
            // being sent as a bool.
            static_assert(std::is_same_v<T, bool>);
            value->set_bool_value(v);
          }
        },
        kv.value);
  }
}

pb_metrics::AggregationTemporality temporality(Temporality t) {
  // Without a default case, compilers can warn when an enumerator is added. The return after the
  // switch handles a value outside the enumeration.
  switch (t) {
    case Temporality::kCumulative:
      return pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE;
    case Temporality::kDelta:
      return pb_metrics::AGGREGATION_TEMPORALITY_DELTA;
  }
  return pb_metrics::AGGREGATION_TEMPORALITY_UNSPECIFIED;
}

void fill_number_point(const NumberDataPoint& point, pb_metrics::NumberDataPoint& pb) {
  fill_attributes(point.attributes, *pb.mutable_attributes());
  pb.set_start_time_unix_nano(point.start_time_unix_nano);
  pb.set_time_unix_nano(point.time_unix_nano);
  std::visit(
      [&pb](auto v) {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, std::uint64_t>) {
          // 2^63 - 1 is the largest value that goes out as an integer; 2^63 is the first sent as a
          // double. Doubles of that size are rounded, so 2^64 - 1 arrives as 2^64.
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            pb.set_as_int(static_cast<std::int64_t>(v));
          } else {
            pb.set_as_double(static_cast<double>(v));
          }
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          pb.set_as_int(v);
        } else {
          static_assert(std::is_same_v<T, double>);
          pb.set_as_double(v);
        }
      },
      point.value);
}

// Copies the point as it stands: nothing checks here that the count matches the buckets or that
// there is one bucket more than bounds. The snapshot has to keep both rules.
void fill_histogram_point(const HistogramDataPoint& point, pb_metrics::HistogramDataPoint& pb) {
  fill_attributes(point.attributes, *pb.mutable_attributes());
  pb.set_start_time_unix_nano(point.start_time_unix_nano);
  pb.set_time_unix_nano(point.time_unix_nano);
  pb.set_count(point.count);
  pb.set_sum(point.sum);
  pb.mutable_bucket_counts()->Add(point.bucket_counts.begin(), point.bucket_counts.end());
  pb.mutable_explicit_bounds()->Add(point.explicit_bounds.begin(), point.explicit_bounds.end());
  // The protobuf fields track presence, so leaving the setter out lets a receiver tell "no
  // minimum" from a minimum of 0.
  if (point.min.has_value()) pb.set_min(*point.min);
  if (point.max.has_value()) pb.set_max(*point.max);
}

void fill_metric(const Metric& metric, pb_metrics::Metric& pb) {
  pb.set_name(metric.name);
  pb.set_description(metric.description);
  pb.set_unit(metric.unit);
  // The shape follows the alternative held in `data`; metric.kind is not consulted. Calling
  // mutable_sum() selects the oneof member, so a metric without points still goes out as a Sum.
  if (const auto* sum = std::get_if<SumData>(&metric.data)) {
    pb_metrics::Sum* out = pb.mutable_sum();
    out->set_aggregation_temporality(temporality(sum->temporality));
    out->set_is_monotonic(sum->monotonic);
    out->mutable_data_points()->Reserve(static_cast<int>(sum->points.size()));
    for (const auto& point : sum->points) fill_number_point(point, *out->add_data_points());
  } else if (const auto* gauge = std::get_if<GaugeData>(&metric.data)) {
    pb_metrics::Gauge* out = pb.mutable_gauge();
    out->mutable_data_points()->Reserve(static_cast<int>(gauge->points.size()));
    for (const auto& point : gauge->points) fill_number_point(point, *out->add_data_points());
  } else {
    // The last of the three alternatives. std::get would throw if a fourth were added to the
    // variant without a branch of its own.
    const auto& histogram = std::get<HistogramData>(metric.data);
    pb_metrics::Histogram* out = pb.mutable_histogram();
    out->set_aggregation_temporality(temporality(histogram.temporality));
    out->mutable_data_points()->Reserve(static_cast<int>(histogram.points.size()));
    for (const auto& point : histogram.points) fill_histogram_point(point, *out->add_data_points());
  }
}

}  // namespace

void fill_export_request(const ResourceMetrics& metrics,
                         opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& request) {
  // A request may be reused for several exports; without clearing it, the add below would append a
  // second ResourceMetrics after the old one.
  request.Clear();
  pb_metrics::ResourceMetrics* resource_metrics = request.add_resource_metrics();
  fill_attributes(metrics.resource.attributes, *resource_metrics->mutable_resource()->mutable_attributes());
  resource_metrics->set_schema_url(metrics.resource.schema_url);
  for (const ScopeMetrics& scope : metrics.scope_metrics) {
    pb_metrics::ScopeMetrics* pb_scope = resource_metrics->add_scope_metrics();
    pb_scope->mutable_scope()->set_name(scope.scope.name);
    pb_scope->mutable_scope()->set_version(scope.scope.version);
    // In OTLP the scope's schema URL belongs to ScopeMetrics, next to the scope message rather
    // than inside it.
    pb_scope->set_schema_url(scope.scope.schema_url);
    for (const Metric& metric : scope.metrics) fill_metric(metric, *pb_scope->add_metrics());
  }
}

}  // namespace nimbra::otel::otlp
