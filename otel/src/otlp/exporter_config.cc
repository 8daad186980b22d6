/*
 * Fills an OtlpExporterConfig that starts out with its defaults, overwriting a member only when a
 * source provides a value. Most settings ask first_set for the metrics variable and then the
 * general one; headers read both and merge them. Nothing here fails: unusable values lead to a
 * warning, and the endpoint and compression texts are passed on without being checked.
 */
#include "otel/src/otlp/exporter_config.h"

#include "common/src/logging/logging.h"

namespace nimbra::otel::otlp {
namespace {

constexpr std::string_view kLogTarget = "nimbra_otel::otlp";

}  // namespace

OtlpExporterConfig exporter_config_from_env(std::optional<std::string_view> endpoint, const EnvLookup& env) {
  OtlpExporterConfig config;
  // Only presence counts: an option holding the empty text is still used and hides both variables.
  if (endpoint.has_value()) {
    config.endpoint = std::string(*endpoint);
  } else if (auto v = first_set(env, {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT"})) {
    config.endpoint = std::move(v->value);
  }

  if (auto v = env("OTEL_EXPORTER_OTLP_HEADERS")) {
    config.headers = parse_headers(*v, "OTEL_EXPORTER_OTLP_HEADERS");
  }
  // The general headers must be in place first, because the later list wins: "a=1,b=2" merged with
  // "b=3,c=4" gives a=1, b=3, c=4.
  if (auto v = env("OTEL_EXPORTER_OTLP_METRICS_HEADERS")) {
    config.headers = merge_headers(std::move(config.headers),
                                   parse_headers(*v, "OTEL_EXPORTER_OTLP_METRICS_HEADERS"));
  }

  if (auto v = first_set(env, {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"})) {
    // Only the variable that first_set chose is tried. With the metrics timeout at "10s" and the
    // general one at "5000", the result is the default of 10000 ms, not 5000.
    if (auto ms = parse_positive_millis(v->value)) {
      config.timeout = *ms;
    } else {
      NIMBRA_WARN("ignoring {}=\"{}\": not a positive number of milliseconds; using {} ms", v->name,
                  v->value, kDefaultExportTimeout.count());
    }
  }

  if (auto v = first_set(env, {"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"})) {
    config.compression = ascii_lowercase(trim(v->value));
  }

  if (auto v = first_set(env, {"OTEL_EXPORTER_OTLP_METRICS_INSECURE", "OTEL_EXPORTER_OTLP_INSECURE"})) {
    if (auto flag = parse_bool(v->value)) {
      config.insecure = *flag;
    } else {
      NIMBRA_WARN("ignoring {}=\"{}\": expected true or false", v->name, v->value);
    }
  }

  if (auto v = first_set(env, {"OTEL_EXPORTER_OTLP_METRICS_CERTIFICATE", "OTEL_EXPORTER_OTLP_CERTIFICATE"})) {
    config.certificate_file = std::move(v->value);
  }
  if (auto v = first_set(env, {"OTEL_EXPORTER_OTLP_METRICS_CLIENT_KEY", "OTEL_EXPORTER_OTLP_CLIENT_KEY"})) {
    config.client_key_file = std::move(v->value);
  }
  if (auto v = first_set(env, {"OTEL_EXPORTER_OTLP_METRICS_CLIENT_CERTIFICATE",
                               "OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE"})) {
    config.client_certificate_file = std::move(v->value);
  }

  if (auto v = first_set(env, {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL"})) {
    // The value is only compared, never stored, so this block can change the log but not the
    // config.
    if (ascii_lowercase(trim(v->value)) != "grpc") {
      NIMBRA_WARN("ignoring {}=\"{}\": metrics are exported over gRPC", v->name, v->value);
    }
  }
  return config;
}

}  // namespace nimbra::otel::otlp
