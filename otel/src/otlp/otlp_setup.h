// The OTLP push side of a meter provider in one call: the OTLP/gRPC exporter
// for an endpoint (exporter_config.h: the endpoint is used unchanged, the
// standard variables fill in the rest) wrapped in a periodic reader that runs
// at the period rules of reader_options.h.
//
// Nothing is started when the exporter cannot be built; the error is the
// exporter's build error. The caller owns the reader: shut it down (a final
// export) before shutting the provider down.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "otel/src/metrics/meter_provider.h"
#include "otel/src/otlp/env.h"
#include "otel/src/otlp/otlp_error.h"
#include "otel/src/otlp/periodic_reader.h"

namespace nimbra::otel::otlp {

[[nodiscard]] OtlpResult<std::unique_ptr<PeriodicReader>> start_otlp_reader(
    std::shared_ptr<MeterProvider> provider, std::string_view endpoint, std::uint64_t period_secs,
    const EnvLookup& env = process_env());

}  // namespace nimbra::otel::otlp
