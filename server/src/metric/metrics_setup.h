// The process's metrics pipeline, installed once at start-up.
//
// init_metrics() builds one meter provider with up to two readers and
// installs it as the process-wide global provider, so that every instrument
// made afterwards (the RPC instruments, the core's instruments, the hit-rate
// gauges) records into it:
//  - the Prometheus side: a PrometheusRegistry over the provider; GET
//    /metrics collects it on the request's thread and encodes the text
//    exposition ("Prometheus metrics exporter enabled");
//  - the OTLP side: the OTLP/gRPC exporter for `otlp_endpoint` (an empty
//    text counts as absent) in a periodic reader on its own thread, every
//    `period_secs` seconds (0: the SDK default) ("OTLP metrics exporter
//    enabled (period={}s)").
// With neither, nothing is installed and every instrument stays inert
// ("Metrics disabled (no Prometheus addr or OTLP endpoint configured)").
// An exporter that cannot be built is the error, and nothing is installed.
//
// MetricsState::shutdown() runs once at the end of the teardown: a final
// OTLP export, then the provider's shutdown. Log target "nimbra_server".
//
// Thread safety: init_metrics runs once on the start-up thread; the registry
// may be collected from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "otel/src/metrics/meter_provider.h"
#include "otel/src/otlp/otlp_error.h"
#include "otel/src/otlp/periodic_reader.h"

namespace nimbra::server::metric {

// The Prometheus exporter's side: the text exposition of everything the
// provider has recorded.
class PrometheusRegistry {
 public:
  explicit PrometheusRegistry(std::shared_ptr<otel::MeterProvider> provider) : provider_(std::move(provider)) {}
  // Collects (running the gauge callbacks on this thread) and encodes.
  std::string gather_text() const;

 private:
  std::shared_ptr<otel::MeterProvider> provider_;
};

class MetricsState {
 public:
  MetricsState() = default;
  MetricsState(std::shared_ptr<otel::MeterProvider> provider, std::shared_ptr<PrometheusRegistry> prometheus,
               std::unique_ptr<otel::otlp::PeriodicReader> otlp_reader)
      : provider_(std::move(provider)), prometheus_(std::move(prometheus)), otlp_reader_(std::move(otlp_reader)) {}

  const std::shared_ptr<otel::MeterProvider>& provider() const { return provider_; }
  const std::shared_ptr<PrometheusRegistry>& prometheus() const { return prometheus_; }

  // Shuts the readers and the provider down; the failure text of the final
  // export, if any. Does nothing without a provider or when called again.
  [[nodiscard]] std::expected<void, std::string> shutdown();

 private:
  std::shared_ptr<otel::MeterProvider> provider_;
  std::shared_ptr<PrometheusRegistry> prometheus_;
  std::unique_ptr<otel::otlp::PeriodicReader> otlp_reader_;
};

[[nodiscard]] std::expected<MetricsState, otel::otlp::OtlpError> init_metrics(
    bool enable_prometheus, const std::optional<std::string>& otlp_endpoint, std::uint64_t period_secs);

}  // namespace nimbra::server::metric
