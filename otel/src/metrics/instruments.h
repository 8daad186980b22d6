// Instrument handles: what code records into.
//
// Handles are small values made by a Meter (meter.h); copies share one
// aggregation. A handle made by an inert meter, or default-constructed, has no
// aggregation: recording into it is one predictable branch and nothing else.
// A handle stays bound to the provider whose meter made it, also after another
// provider is installed globally, and keeps its aggregation alive.
//
// Recording (add/record) may be called from any thread without further
// locking: the attribute-less data point is one atomic add; a data point with
// attributes is found without a lock (a short per-instrument lock is taken
// only the first time a set is seen). Each instrument keeps at most
// kCardinalityLimit attribute sets; measurements with further sets are
// aggregated under {otel.metric.overflow=true}.
//
// Observers are handed to gauge callbacks during a collection, on the
// collecting thread; they are not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "otel/src/metrics/attributes.h"

namespace nimbra::otel {

inline constexpr std::size_t kCardinalityLimit = 2000;

namespace detail {
template <class T>
class SumStorage;
class HistogramStorage;
template <class T>
class GaugeStorage;
class MeterState;
}  // namespace detail

// Monotonic sum of unsigned 64-bit increments (wraps modulo 2^64).
class U64Counter {
 public:
  U64Counter() = default;
  void add(std::uint64_t value) const {
    if (storage_ != nullptr) record(value);
  }
  void add(std::uint64_t value, const AttributeSet& attributes) const {
    if (storage_ != nullptr) record(value, attributes);
  }
  bool enabled() const { return storage_ != nullptr; }

 private:
  friend class detail::MeterState;
  void record(std::uint64_t value) const;
  void record(std::uint64_t value, const AttributeSet& attributes) const;
  std::shared_ptr<detail::SumStorage<std::uint64_t>> storage_;
};

// Non-monotonic sum of signed 64-bit changes (wraps like unsigned arithmetic).
class I64UpDownCounter {
 public:
  I64UpDownCounter() = default;
  void add(std::int64_t value) const {
    if (storage_ != nullptr) record(value);
  }
  void add(std::int64_t value, const AttributeSet& attributes) const {
    if (storage_ != nullptr) record(value, attributes);
  }
  bool enabled() const { return storage_ != nullptr; }

 private:
  friend class detail::MeterState;
  void record(std::int64_t value) const;
  void record(std::int64_t value, const AttributeSet& attributes) const;
  std::shared_ptr<detail::SumStorage<std::int64_t>> storage_;
};

// Explicit-bucket histogram of 64-bit floats. Bucket i counts the values v
// with bounds[i-1] < v <= bounds[i]; the last bucket counts v > bounds.back().
// Values that are NaN or infinite are dropped (they would poison the sum).
class F64Histogram {
 public:
  F64Histogram() = default;
  void record(double value) const {
    if (storage_ != nullptr) do_record(value);
  }
  void record(double value, const AttributeSet& attributes) const {
    if (storage_ != nullptr) do_record(value, attributes);
  }
  bool enabled() const { return storage_ != nullptr; }

 private:
  friend class detail::MeterState;
  void do_record(double value) const;
  void do_record(double value, const AttributeSet& attributes) const;
  std::shared_ptr<detail::HistogramStorage> storage_;
};

// What a gauge callback reports into: one value per attribute set; when a
// set is observed twice in one collection, the last value wins.
template <class T>
class Observer {
 public:
  void observe(T value, const AttributeSet& attributes = {}) {
    observations_.emplace_back(attributes, value);
  }

 private:
  friend class detail::GaugeStorage<T>;
  std::vector<std::pair<AttributeSet, T>> observations_;
};
using U64Observer = Observer<std::uint64_t>;
using I64Observer = Observer<std::int64_t>;
using F64Observer = Observer<double>;

// The handle of a registered observable gauge. Its callback stays registered
// with the provider (and keeps what it captured alive) until the provider is
// shut down or destroyed, whether or not this handle is kept.
class ObservableGauge {
 public:
  ObservableGauge() = default;
  bool enabled() const { return enabled_; }

 private:
  friend class detail::MeterState;
  explicit ObservableGauge(bool enabled) : enabled_(enabled) {}
  bool enabled_ = false;
};

}  // namespace nimbra::otel
