/*
 * Names instrument kinds for display and searches a snapshot for a metric.
 */
#include "otel/src/metrics/metric_data.h"

namespace nimbra::otel {

std::string_view instrument_kind_name(InstrumentKind kind) {
  switch (kind) {
    case InstrumentKind::kCounter: return "counter";
    case InstrumentKind::kUpDownCounter: return "up-down counter";
    case InstrumentKind::kHistogram: return "histogram";
    case InstrumentKind::kObservableGauge: return "observable gauge";
  }
  // Reached when the value matches no enumerator, for example after a cast.
  return "unknown instrument";
}

// Case-sensitive; the first match in scope order wins, and the pointer lives as long as the
// snapshot.
const Metric* find_metric(const ResourceMetrics& metrics, std::string_view name) {
  for (const auto& scope : metrics.scope_metrics) {
    for (const auto& metric : scope.metrics) {
      if (metric.name == name) return &metric;
    }
  }
  return nullptr;
}

}  // namespace nimbra::otel
