// The settings of the OTLP/gRPC metric exporter and how the standard
// OpenTelemetry variables fill them.
//
// An endpoint passed in (the server's own option) is used unchanged; without
// one, the exporter takes OTEL_EXPORTER_OTLP_METRICS_ENDPOINT, else
// OTEL_EXPORTER_OTLP_ENDPOINT, else "http://localhost:4317". For every other
// setting the metrics-specific variable wins over the general one:
//   OTEL_EXPORTER_OTLP[_METRICS]_HEADERS      export headers (headers.h); the
//                                             metrics ones replace same-named
//                                             general ones
//   OTEL_EXPORTER_OTLP[_METRICS]_TIMEOUT      milliseconds per export, 10000
//   OTEL_EXPORTER_OTLP[_METRICS]_COMPRESSION  "gzip" or "none" (checked when
//                                             the exporter is built)
//   OTEL_EXPORTER_OTLP[_METRICS]_INSECURE     "true": plaintext for an
//                                             endpoint without a scheme
//   OTEL_EXPORTER_OTLP[_METRICS]_CERTIFICATE  PEM file of trusted roots (TLS)
//   OTEL_EXPORTER_OTLP[_METRICS]_CLIENT_KEY / _CLIENT_CERTIFICATE
//                                             PEM files of a client identity
//   OTEL_EXPORTER_OTLP[_METRICS]_PROTOCOL     only "grpc" applies; another
//                                             value is logged and ignored,
//                                             since this exporter is gRPC
// An unusable timeout or insecure flag is logged and the default kept.
//
// The headers hold secrets: never log or print a config as a whole.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otel/src/otlp/env.h"
#include "otel/src/otlp/headers.h"

namespace nimbra::otel::otlp {

inline constexpr std::string_view kDefaultEndpoint = "http://localhost:4317";
inline constexpr std::chrono::milliseconds kDefaultExportTimeout{10'000};

struct OtlpExporterConfig {
  std::string endpoint{kDefaultEndpoint};
  std::vector<Header> headers;
  std::chrono::milliseconds timeout = kDefaultExportTimeout;
  std::string compression = "none";  // as configured, lowercased
  bool insecure = false;
  std::string certificate_file;
  std::string client_key_file;
  std::string client_certificate_file;
};

OtlpExporterConfig exporter_config_from_env(std::optional<std::string_view> endpoint, const EnvLookup& env);

}  // namespace nimbra::otel::otlp
