/*
 * Passes each request for an instrument on to the meter's shared state, which does the actual
 * creation. A meter without state answers with default-constructed handles, so callers can record
 * into them without checking whether metrics are on.
 */
#include "otel/src/metrics/meter.h"

#include "otel/src/metrics/meter_state.h"

namespace nimbra::otel {

// The 15 bounds make 16 buckets with inclusive upper ends: 0 falls in the first, 7 in the third
// (above 5, up to 10) and 10001 in the last. The vector is never destroyed, so the reference stays
// usable during exit.
const std::vector<double>& default_histogram_boundaries() {
  static const auto* const bounds = new std::vector<double>{
      0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return *bounds;
}

U64Counter Meter::create_u64_counter(std::string_view name, const InstrumentOptions& options) const {
  if (state_ == nullptr) return {};
  return state_->create_u64_counter(name, options);
}

I64UpDownCounter Meter::create_i64_up_down_counter(std::string_view name,
                                                   const InstrumentOptions& options) const {
  if (state_ == nullptr) return {};
  return state_->create_i64_up_down_counter(name, options);
}

F64Histogram Meter::create_f64_histogram(std::string_view name, const HistogramOptions& options) const {
  if (state_ == nullptr) return {};
  return state_->create_f64_histogram(name, options);
}

ObservableGauge Meter::create_u64_observable_gauge(std::string_view name,
                                                   const InstrumentOptions& options,
                                                   U64GaugeCallback callback) const {
  // Without state the callback is dropped here and never runs.
  if (state_ == nullptr) return {};
  // The template argument and the ValueType tag state the same type twice; keep them in step, as
  // here with std::uint64_t and kU64.
  return state_->create_observable_gauge<std::uint64_t>(name, options, detail::ValueType::kU64,
                                                        std::move(callback));
}

ObservableGauge Meter::create_i64_observable_gauge(std::string_view name,
                                                   const InstrumentOptions& options,
                                                   I64GaugeCallback callback) const {
  if (state_ == nullptr) return {};
  return state_->create_observable_gauge<std::int64_t>(name, options, detail::ValueType::kI64,
                                                       std::move(callback));
}

ObservableGauge Meter::create_f64_observable_gauge(std::string_view name,
                                                   const InstrumentOptions& options,
                                                   F64GaugeCallback callback) const {
  if (state_ == nullptr) return {};
  return state_->create_observable_gauge<double>(name, options, detail::ValueType::kF64,
                                                 std::move(callback));
}

// A meter without state returns one shared empty scope, allocated once and never freed, so that
// reference does not dangle.
const InstrumentationScope& Meter::scope() const {
  static const InstrumentationScope* const empty = new InstrumentationScope{};
  return state_ == nullptr ? *empty : state_->scope();
}

}  // namespace nimbra::otel
