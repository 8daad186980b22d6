// Meter: makes the instruments of one instrumentation scope.
//
// A Meter comes from a MeterProvider (meter_provider.h) or from the global
// provider (global.h). A default-constructed Meter, or one from an inert
// provider, is inert: its instruments record nothing and its gauge callbacks
// are dropped at once.
//
// Instrument names follow the OpenTelemetry syntax: a letter, then up to 254
// letters, digits, '_', '.', '-' or '/'. An invalid name is logged and gives an
// inert instrument. Asking twice for an instrument of the same name (compared
// case-insensitively) and definition gives handles on one aggregation; for a
// gauge the second callback is added beside the first. The same name with
// another definition is logged as a conflict and makes a second instrument,
// which is exported beside the first.
//
// Histogram bounds are sorted, with duplicates and non-finite values removed;
// with no bounds given the OpenTelemetry default bounds apply.
//
// Thread safety: all methods may be called concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "otel/src/metrics/instruments.h"
#include "otel/src/metrics/metric_data.h"

namespace nimbra::otel {

struct InstrumentOptions {
  std::string_view description;
  std::string_view unit;  // UCUM-like: "s", "bytes", "bytes/s", "1"; empty for none
};

struct HistogramOptions {
  std::string_view description;
  std::string_view unit;
  std::vector<double> boundaries;  // upper bounds; empty: the default bounds
};

// 0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000.
const std::vector<double>& default_histogram_boundaries();

using U64GaugeCallback = std::function<void(U64Observer&)>;
using I64GaugeCallback = std::function<void(I64Observer&)>;
using F64GaugeCallback = std::function<void(F64Observer&)>;

class Meter {
 public:
  Meter() = default;  // inert

  U64Counter create_u64_counter(std::string_view name, const InstrumentOptions& options = {}) const;
  I64UpDownCounter create_i64_up_down_counter(std::string_view name,
                                              const InstrumentOptions& options = {}) const;
  F64Histogram create_f64_histogram(std::string_view name, const HistogramOptions& options = {}) const;

  // The callback runs at every collection, on the collecting thread, and
  // reports the current values; it must be thread-safe against the code whose
  // state it reads. It stays registered until the provider shuts down.
  ObservableGauge create_u64_observable_gauge(std::string_view name, const InstrumentOptions& options,
                                              U64GaugeCallback callback) const;
  ObservableGauge create_i64_observable_gauge(std::string_view name, const InstrumentOptions& options,
                                              I64GaugeCallback callback) const;
  ObservableGauge create_f64_observable_gauge(std::string_view name, const InstrumentOptions& options,
                                              F64GaugeCallback callback) const;

  bool enabled() const { return state_ != nullptr; }
  // The empty scope for an inert meter.
  const InstrumentationScope& scope() const;

 private:
  friend class MeterProvider;
  explicit Meter(std::shared_ptr<detail::MeterState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::MeterState> state_;
};

}  // namespace nimbra::otel
