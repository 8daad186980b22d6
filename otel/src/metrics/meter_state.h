// The state of one meter (internal to the SDK): its scope and its instrument
// storages in registration order. Shared by the provider (which collects it)
// and by every Meter handle of that scope.
//
// Thread safety: all methods may be called concurrently; mu_ guards the
// instrument list and is never held while a gauge callback runs.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/src/sync/mutex.h"
#include "otel/src/metrics/meter.h"
#include "otel/src/metrics/storage.h"

namespace nimbra::otel::detail {

class MeterState {
 public:
  explicit MeterState(InstrumentationScope scope) : scope_(std::move(scope)) {}

  const InstrumentationScope& scope() const { return scope_; }

  U64Counter create_u64_counter(std::string_view name, const InstrumentOptions& options);
  I64UpDownCounter create_i64_up_down_counter(std::string_view name, const InstrumentOptions& options);
  F64Histogram create_f64_histogram(std::string_view name, const HistogramOptions& options);
  template <class T>
  ObservableGauge create_observable_gauge(std::string_view name, const InstrumentOptions& options,
                                          ValueType value_type,
                                          typename GaugeStorage<T>::Callback callback);

  // Appends the metrics with data points, in registration order.
  void collect(std::uint64_t now_unix_nano, std::vector<Metric>& out);
  // Releases the gauge callbacks; later gauges are refused.
  void shutdown();

 private:
  // The storage of an identical earlier instrument, or a new one (null for
  // an invalid name or after shutdown).
  template <class Storage>
  std::shared_ptr<Storage> find_or_create(InstrumentDescriptor descriptor);

  const InstrumentationScope scope_;

  common::Mutex mu_;
  std::vector<std::shared_ptr<InstrumentStorage>> instruments_ NIMBRA_GUARDED_BY(mu_);
  bool shut_down_ NIMBRA_GUARDED_BY(mu_) = false;
};

// OpenTelemetry instrument name syntax.
bool valid_instrument_name(std::string_view name);

}  // namespace nimbra::otel::detail
