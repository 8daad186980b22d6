/*
 * Works out the reader's interval and timeout, with an explicit period taking precedence over the
 * environment for the interval only.
 */
#include "otel/src/otlp/reader_options.h"

#include "common/src/logging/logging.h"

namespace nimbra::otel::otlp {
namespace {

constexpr std::string_view kLogTarget = "nimbra_otel::otlp";

std::chrono::milliseconds millis_from_env(const EnvLookup& env, std::string_view name,
                                          std::chrono::milliseconds fallback) {
  const auto text = env(name);
  if (!text.has_value()) return fallback;
  // An unset variable falls back silently; a value that does not parse falls back with a warning.
  if (auto ms = parse_positive_millis(*text)) return *ms;
  NIMBRA_WARN("ignoring {}=\"{}\": not a positive number of milliseconds; using {} ms", name, *text,
              fallback.count());
  return fallback;
}

}  // namespace

PeriodicReaderOptions periodic_reader_options(std::uint64_t period_secs, const EnvLookup& env) {
  PeriodicReaderOptions options;
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(kMaxDuration.count() / 1000);
  if (period_secs > 0) {
    // The cap is applied in whole seconds before the signed cast and the conversion to
    // milliseconds, so a huge period overflows neither.
    options.interval = std::chrono::seconds(static_cast<std::int64_t>(std::min(period_secs, kMaxSecs)));
  } else {
    options.interval = millis_from_env(env, "OTEL_METRIC_EXPORT_INTERVAL", kDefaultExportInterval);
  }
  // Read from the environment even when the caller gave a period, since there is no argument for
  // the timeout.
  options.timeout = millis_from_env(env, "OTEL_METRIC_EXPORT_TIMEOUT", kDefaultReaderTimeout);
  return options;
}

}  // namespace nimbra::otel::otlp
