// OtlpGrpcMetricExporter: pushes collections to an OpenTelemetry collector with
// the OTLP/gRPC MetricsService Export call.
//
// create() checks the configuration (endpoint.h; compression; TLS files) and
// builds the channel without connecting: a collector that is down makes
// exports fail, never creation. Each export is one unary call whose deadline
// is the earlier of the caller's deadline and the configured timeout; it
// carries the configured headers as metadata and, with "gzip", a compressed
// body. A reply with a partial success (rejected points) counts as success and
// is logged. Header values never reach a log line or an error text.
//
// The first exporter created takes a gRPC library reference that is never
// given back, so tearing down the last channel does not stall in the
// library's shutdown.
//
// Ownership: unique; the channel lives as long as the exporter. Thread
// safety: all methods may be called concurrently; concurrent exports are
// separate calls.
#pragma once

#include <memory>
#include <string>

#include "otel/src/otlp/exporter_config.h"
#include "otel/src/otlp/metric_exporter.h"

namespace nimbra::otel::otlp {

class OtlpGrpcMetricExporter final : public MetricExporter {
 public:
  [[nodiscard]] static OtlpResult<std::unique_ptr<OtlpGrpcMetricExporter>> create(
      const OtlpExporterConfig& config);
  ~OtlpGrpcMetricExporter() override;
  OtlpGrpcMetricExporter(const OtlpGrpcMetricExporter&) = delete;
  OtlpGrpcMetricExporter& operator=(const OtlpGrpcMetricExporter&) = delete;

  [[nodiscard]] OtlpResult<void> export_metrics(const ResourceMetrics& metrics,
                                                std::chrono::steady_clock::time_point deadline) override;
  void shutdown() override;

  // The gRPC target, e.g. "dns:///collector:4317", and whether it uses TLS.
  const std::string& target() const;
  bool uses_tls() const;

 private:
  struct Impl;
  explicit OtlpGrpcMetricExporter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbra::otel::otlp
