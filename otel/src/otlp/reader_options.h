// The timing of the periodic metric reader.
//
// Interval: `period_secs` seconds when it is above 0 (capped at
// kMaxDuration); with 0, OTEL_METRIC_EXPORT_INTERVAL (milliseconds) when it is
// set and a positive number, else 60 s. Timeout of one collect-and-export:
// OTEL_METRIC_EXPORT_TIMEOUT (milliseconds) when set and positive, else 30 s.
// A variable that is set but unusable is logged and the default applies.
#pragma once

#include <chrono>
#include <cstdint>

#include "otel/src/otlp/env.h"

namespace nimbra::otel::otlp {

inline constexpr std::chrono::milliseconds kDefaultExportInterval{60'000};
inline constexpr std::chrono::milliseconds kDefaultReaderTimeout{30'000};

struct PeriodicReaderOptions {
  std::chrono::milliseconds interval = kDefaultExportInterval;
  std::chrono::milliseconds timeout = kDefaultReaderTimeout;
};

PeriodicReaderOptions periodic_reader_options(std::uint64_t period_secs, const EnvLookup& env);

}  // namespace nimbra::otel::otlp
