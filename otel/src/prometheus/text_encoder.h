// Prometheus text exposition (format 0.0.4) of a collection snapshot.
//
// Output, as the OpenTelemetry Prometheus exporter writes it:
// - one family per metric name (naming.h), families sorted by name, each with
//   "# HELP" (when the description is not empty) and "# TYPE" lines;
//   same-named metrics of different scopes share one family; a metric whose
//   name is taken by a family of another type is left out (and logged);
// - counters (monotonic sums) as counter; up-down counters and gauges as
//   gauge; histograms as <name>_bucket{le=...} (cumulative, ending with
//   le="+Inf"), <name>_sum and <name>_count;
// - every sample carries its attributes as labels (an attribute "le" of a
//   histogram is dropped) plus otel_scope_name and,
//   when the scope has one, otel_scope_version; labels sorted by name, "le"
//   last; samples of a family sorted by their labels;
// - "target_info" (value 1) carries the resource attributes as labels;
//   "otel_scope_info" (value 1) names each scope that has metrics.
// Label values escape '\\', '"' and line feeds; HELP text escapes '\\' and
// line feeds. Integer values print exactly; floats in their shortest
// round-trip form, with "+Inf", "-Inf" and "NaN".
//
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "otel/src/metrics/metric_data.h"

namespace nimbra::otel::prometheus {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

struct TextEncoderOptions {
  bool without_units = false;
  bool without_counter_suffixes = false;
  bool without_target_info = false;
  bool without_scope_info = false;  // neither scope labels nor otel_scope_info
};

std::string encode_text(const ResourceMetrics& metrics, const TextEncoderOptions& options = {});

std::string escape_label_value(std::string_view value);
std::string escape_help(std::string_view help);
// A float sample or bound as Prometheus text: "0.5", "3000000000", "+Inf".
std::string format_float(double value);

}  // namespace nimbra::otel::prometheus
