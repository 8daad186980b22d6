/*
 * Builds the exporter configuration and then the exporter, and starts the reader thread last, so a
 * configuration error returns to the caller before any thread exists.
 */
#include "otel/src/otlp/otlp_setup.h"

#include "common/src/error/result.h"
#include "otel/src/otlp/exporter_config.h"
#include "otel/src/otlp/otlp_grpc_exporter.h"
#include "otel/src/otlp/reader_options.h"

namespace nimbra::otel::otlp {

OtlpResult<std::unique_ptr<PeriodicReader>> start_otlp_reader(std::shared_ptr<MeterProvider> provider,
                                                              std::string_view endpoint,
                                                              std::uint64_t period_secs, const EnvLookup& env) {
  const OtlpExporterConfig config = exporter_config_from_env(endpoint, env);
  // On failure this returns with `provider` not yet moved from; the caller's own reference is
  // unaffected.
  NIMBRA_ASSIGN_OR_RETURN(auto exporter, OtlpGrpcMetricExporter::create(config));
  return PeriodicReader::start(std::move(provider), std::move(exporter), periodic_reader_options(period_secs, env));
}

}  // namespace nimbra::otel::otlp
