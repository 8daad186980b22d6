// Prometheus names for OpenTelemetry metrics, as the OpenTelemetry Prometheus
// exporter forms them:
// - the metric name is sanitised to [a-zA-Z_:][a-zA-Z0-9_:]* (each invalid
//   character becomes '_', a leading digit gets a '_' prefix);
// - the unit becomes a word suffix: UCUM units map to words ("s" -> seconds,
//   "By" -> bytes, "ms" -> milliseconds, ...), other unit text is used as it
//   stands ("bytes" -> bytes), "a/b" becomes "a_per_b" with the per-unit in the
//   singular ("bytes/s" -> bytes_per_second), "{...}" annotations are dropped,
//   and "1" becomes "ratio" on gauges only. The suffix is not appended when the
//   name already ends with it;
// - monotonic sums (counters) end in "_total", after the unit, never twice.
// Label names are sanitised to [a-zA-Z_][a-zA-Z0-9_]*; a leading digit gets a
// "key_" prefix and a leading "__" (reserved) a "key" prefix.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "otel/src/metrics/metric_data.h"

namespace nimbra::otel::prometheus {

struct NamingOptions {
  bool without_units = false;            // no unit suffixes
  bool without_counter_suffixes = false;  // no "_total" on counters
};

std::string sanitize_metric_name(std::string_view name);
std::string sanitize_label_name(std::string_view name);

// The unit's word suffix without the leading '_', or "" when there is none.
std::string unit_suffix(std::string_view unit, bool gauge);

// The Prometheus family name of a metric (with unit and "_total" suffixes).
std::string metric_family_name(const Metric& metric, const NamingOptions& options = {});

}  // namespace nimbra::otel::prometheus
