/*
 * Builds the metrics pipeline and takes it down again. One meter provider is shared by the
 * Prometheus registry, which collects on request, and the OTLP reader, which exports periodically;
 * MetricsState then owns all three until shutdown().
 */
#include "server/src/metric/metrics_setup.h"

#include <utility>

#include "common/src/logging/logging.h"
#include "otel/src/metrics/global.h"
#include "otel/src/otlp/otlp_setup.h"
#include "otel/src/prometheus/text_encoder.h"

namespace nimbra::server::metric {
namespace {
constexpr std::string_view kLogTarget = "nimbra_server";
}  // namespace

std::string PrometheusRegistry::gather_text() const { return otel::prometheus::encode_text(provider_->collect()); }

std::expected<void, std::string> MetricsState::shutdown() {
  // Null when metrics are disabled, and also after a first shutdown, which resets it.
  if (provider_ == nullptr) return {};
  std::expected<void, std::string> outcome;
  // The reader goes first, since its final export still needs a working provider. A failed export
  // is only remembered, so the provider is shut down either way.
  if (otlp_reader_ != nullptr) {
    auto flushed = otlp_reader_->shutdown();
    if (!flushed) outcome = std::unexpected(flushed.error().display_text());
    otlp_reader_.reset();
  }
  provider_->shutdown();
  provider_.reset();
  return outcome;
}

std::expected<MetricsState, otel::otlp::OtlpError> init_metrics(bool enable_prometheus,
                                                                const std::optional<std::string>& otlp_endpoint,
                                                                std::uint64_t period_secs) {
  const bool has_endpoint = otlp_endpoint.has_value() && !otlp_endpoint->empty();
  if (!enable_prometheus && !has_endpoint) {
    NIMBRA_INFO("Metrics disabled (no Prometheus addr or OTLP endpoint configured)");
    return MetricsState();
  }
  std::shared_ptr<otel::MeterProvider> provider = otel::MeterProvider::create();
  std::shared_ptr<PrometheusRegistry> prometheus;
  if (enable_prometheus) prometheus = std::make_shared<PrometheusRegistry>(provider);
  std::unique_ptr<otel::otlp::PeriodicReader> reader;
  if (has_endpoint) {
    auto started = otel::otlp::start_otlp_reader(provider, *otlp_endpoint, period_secs);
    // Returning here leaves the global provider untouched.
    if (!started) return std::unexpected(std::move(started).error());
    reader = std::move(*started);
  }
  // Logged once both exporters exist, in the readers' order.
  if (prometheus != nullptr) NIMBRA_INFO("Prometheus metrics exporter enabled");
  if (reader != nullptr) NIMBRA_INFO("OTLP metrics exporter enabled (period={}s)", period_secs);
  // Installed only after the last step that can fail; instruments made from the global meter later
  // record into this provider.
  otel::set_global_meter_provider(provider);
  return MetricsState(std::move(provider), std::move(prometheus), std::move(reader));
}

}  // namespace nimbra::server::metric
