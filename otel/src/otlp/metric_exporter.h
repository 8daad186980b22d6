// MetricExporter: where a periodic reader sends each collection. The OTLP/gRPC
// exporter is the production one; tests put fakes here.
//
// Thread safety: implementations accept export_metrics() and shutdown() from
// any thread; a reader serialises its own exports.
#pragma once

#include <chrono>

#include "otel/src/metrics/metric_data.h"
#include "otel/src/otlp/otlp_error.h"

namespace nimbra::otel::otlp {

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;

  // Sends one collection and waits for the receiver's answer, at most until
  // `deadline`. After shutdown() it fails at once with OtlpError::shut_down().
  [[nodiscard]] virtual OtlpResult<void> export_metrics(const ResourceMetrics& metrics,
                                                        std::chrono::steady_clock::time_point deadline) = 0;

  // Refuses later exports and cancels one in flight. Idempotent.
  virtual void shutdown() = 0;
};

}  // namespace nimbra::otel::otlp
