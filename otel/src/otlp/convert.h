// Conversion of a collection snapshot (metrics/metric_data.h) into the OTLP
// export request.
//
// - the resource's attributes and schema URL; per scope its name, version and
//   schema URL; per metric its name, description and unit;
// - counters and up-down counters as Sum (cumulative or delta as collected,
//   is_monotonic for counters), gauges as Gauge, histograms as Histogram with
//   explicit bounds, bucket counts, count, sum, and min/max when present;
// - attribute values keep their type: string, int, double, bool;
// - integer points go in as_int; an unsigned value above the signed 64-bit
//   range goes in as_double instead of wrapping to a negative number.
//
// Pure; thread-safe. The header names the protobuf type only by declaration.
#pragma once

#include "otel/src/metrics/metric_data.h"

namespace opentelemetry::proto::collector::metrics::v1 {
class ExportMetricsServiceRequest;
}  // namespace opentelemetry::proto::collector::metrics::v1

namespace nimbra::otel::otlp {

// Replaces the content of `request` with one ResourceMetrics for `metrics`.
void fill_export_request(const ResourceMetrics& metrics,
                         opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest& request);

}  // namespace nimbra::otel::otlp
