/*
 * Aggregates measurements in memory and turns them into Metric snapshots. Recording finds a cell
 * through the table and updates its atomics; a later collect() reads the cells, or for gauges runs
 * the registered callbacks, and builds one data point per attribute set. The caller passes the
 * collection time in, while the start time is the one the storage took when it was constructed.
 * Reading never resets a cell, which is what makes sums and histograms cumulative.
 */
#include "otel/src/metrics/storage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <unordered_map>
#include <utility>

#include "common/src/logging/logging.h"
#include "common/src/sync/mutex.h"

namespace nimbra::otel::detail {
namespace {

constexpr std::string_view kLogTarget = "nimbra_otel::metrics";

struct AttributeSetHash {
  std::size_t operator()(const AttributeSet& set) const { return set.hash(); }
};

// The overload chosen by the cell's value type fixes the variant alternative, so a signed value is
// never stored as unsigned.
NumberValue number_value(std::uint64_t v) { return v; }
NumberValue number_value(std::int64_t v) { return v; }
NumberValue number_value(double v) { return v; }

}  // namespace

bool same_definition(const InstrumentDescriptor& a, const InstrumentDescriptor& b) {
  return a.kind == b.kind && a.value_type == b.value_type && a.unit == b.unit &&
         a.description == b.description && a.bounds == b.bounds;
}

// Wall-clock time, because data points carry nanoseconds since the Unix epoch.
std::uint64_t now_unix_nano() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

InstrumentStorage::InstrumentStorage(InstrumentDescriptor descriptor)
    : descriptor_(std::move(descriptor)), start_time_unix_nano_(now_unix_nano()) {}

Metric InstrumentStorage::metric_header() const {
  Metric metric;
  metric.name = descriptor_.name;
  metric.description = descriptor_.description;
  metric.unit = descriptor_.unit;
  metric.kind = descriptor_.kind;
  return metric;
}

void warn_cardinality_overflow(std::string_view instrument_name) {
  NIMBRA_WARN(
      "Instrument {} reached its limit of {} attribute sets; measurements with new sets are "
      "aggregated under otel.metric.overflow=true",
      instrument_name, kCardinalityLimit);
}

// Allocated once and never deleted, so the reference stays valid even while other static objects
// are being destroyed.
const AttributeSet& overflow_attributes() {
  static const AttributeSet* const set = new AttributeSet{{"otel.metric.overflow", true}};
  return *set;
}

// ---- sums ----

template <class T>
SumStorage<T>::SumStorage(InstrumentDescriptor descriptor)
    : InstrumentStorage(std::move(descriptor)), table_(descriptor_.name, 0) {}

template <class T>
void SumStorage<T>::collect(std::uint64_t now_unix_nano, std::vector<Metric>& out) {
  SumData data;
  data.temporality = Temporality::kCumulative;
  data.monotonic = descriptor_.kind == InstrumentKind::kCounter;
  // The walk holds the table's mutex: a new attribute set waits for it, while additions to
  // existing cells go on. A cell is published before its first addition, so a point may briefly
  // read 0.
  table_.for_each([&](const SumCell<T>& cell) {
    data.points.push_back(NumberDataPoint{
        .attributes = cell.attributes,
        .start_time_unix_nano = start_time_unix_nano_,
        .time_unix_nano = now_unix_nano,
        .value = number_value(cell.value.load(std::memory_order_relaxed)),
    });
  });
  if (data.points.empty()) return;
  Metric metric = metric_header();
  metric.data = std::move(data);
  out.push_back(std::move(metric));
}

// The member templates are defined in this file, so a further value type needs an instantiation
// here, its extern declaration in the header and a number_value overload.
template class SumStorage<std::uint64_t>;
template class SumStorage<std::int64_t>;

// ---- histograms ----

HistogramCell::HistogramCell(AttributeSet attrs, std::size_t count)
    : attributes(std::move(attrs)),
      bucket_count(count),
      buckets(std::make_unique<std::atomic<std::uint64_t>[]>(count)) {}

// Reads the bounds from descriptor_ because the parameter has already been moved from. The extra
// bucket takes values above the last bound: bounds {0.1, 1.0} give three buckets.
HistogramStorage::HistogramStorage(InstrumentDescriptor descriptor)
    : InstrumentStorage(std::move(descriptor)),
      table_(descriptor_.name, descriptor_.bounds.size() + 1) {}

void HistogramStorage::record(double value) {
  // One NaN or infinity would spoil the running sum for good. The test comes before the table
  // lookup, so a dropped value creates no cell either.
  if (!std::isfinite(value)) return;
  record_into(table_.get(), value);
}

void HistogramStorage::record(double value, const AttributeSet& attributes) {
  if (!std::isfinite(value)) return;
  record_into(table_.get(attributes), value);
}

void HistogramStorage::record_into(HistogramCell& cell, double value) {
  const auto& bounds = descriptor_.bounds;
  // First bound >= value: buckets are inclusive of their upper bound.
  const auto index = static_cast<std::size_t>(
      std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
  // With bounds {0.1, 1.0}, 0.1 goes to bucket 0, 0.5 to bucket 1 and 3.0 to bucket 2, since
  // lower_bound then returns end(). The bounds must be ascending for this search.
  cell.buckets[index].fetch_add(1, std::memory_order_relaxed);
  cell.sum.fetch_add(value, std::memory_order_relaxed);
  double seen = cell.min.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once the value is stored or another thread
  // has stored one at least as small. The initial infinity lets the first finite value win; the
  // maximum below mirrors this.
  while (value < seen && !cell.min.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
  seen = cell.max.load(std::memory_order_relaxed);
  while (value > seen && !cell.max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void HistogramStorage::collect(std::uint64_t now_unix_nano, std::vector<Metric>& out) {
  HistogramData data;
  data.temporality = Temporality::kCumulative;
  table_.for_each([&](const HistogramCell& cell) {
    HistogramDataPoint point;
    point.attributes = cell.attributes;
    point.start_time_unix_nano = start_time_unix_nano_;
    point.time_unix_nano = now_unix_nano;
    point.explicit_bounds = descriptor_.bounds;
    point.bucket_counts.reserve(cell.bucket_count);
    for (std::size_t i = 0; i < cell.bucket_count; ++i) {
      const std::uint64_t n = cell.buckets[i].load(std::memory_order_relaxed);
      point.bucket_counts.push_back(n);
      // The count is added up from the bucket values just read, so the two agree even while other
      // threads record. The sum is loaded separately and may be a few records ahead or behind.
      point.count += n;
    }
    point.sum = cell.sum.load(std::memory_order_relaxed);
    if (point.count > 0) {
      const double min = cell.min.load(std::memory_order_relaxed);
      const double max = cell.max.load(std::memory_order_relaxed);
      // A record still in flight may have counted its bucket but not yet
      // its min/max.
      if (std::isfinite(min)) point.min = min;
      if (std::isfinite(max)) point.max = max;
    }
    data.points.push_back(std::move(point));
  });
  if (data.points.empty()) return;
  Metric metric = metric_header();
  metric.data = std::move(data);
  out.push_back(std::move(metric));
}

// ---- gauges ----

template <class T>
GaugeStorage<T>::GaugeStorage(InstrumentDescriptor descriptor)
    : InstrumentStorage(std::move(descriptor)) {}

template <class T>
bool GaugeStorage<T>::add_callback(Callback callback) {
  common::MutexLock lock(mu_);
  // Checked under the same mutex that shutdown() takes, so no callback can enter the list after it
  // was emptied.
  if (shut_down_) return false;
  callbacks_.push_back(std::make_shared<const Callback>(std::move(callback)));
  return true;
}

template <class T>
void GaugeStorage<T>::shutdown() {
  std::vector<std::shared_ptr<const Callback>> dropped;
  {
    common::MutexLock lock(mu_);
    shut_down_ = true;
    // The swap empties the list in constant time under the lock. A collection that copied the list
    // earlier still runs its callbacks and keeps them alive until it is done.
    dropped.swap(callbacks_);
  }
  // The callbacks (and what they captured) are destroyed here, outside the lock.
}

template <class T>
void GaugeStorage<T>::collect(std::uint64_t now_unix_nano, std::vector<Metric>& out) {
  std::vector<std::shared_ptr<const Callback>> callbacks;
  {
    common::MutexLock lock(mu_);
    // Copies shared pointers, not the functions, so a concurrent shutdown() cannot destroy a
    // callback that is about to run.
    callbacks = callbacks_;
  }
  if (callbacks.empty()) return;

  GaugeData data;
  // Maps an attribute set to its position in data.points, across all callbacks of this gauge.
  std::unordered_map<AttributeSet, std::size_t, AttributeSetHash> index;
  for (const auto& callback : callbacks) {
    // A fresh observer per callback: observations are merged only after the callback returns, so
    // one that throws halfway contributes nothing and the others still count.
    Observer<T> observer;
    try {
      (*callback)(observer);
    } catch (const std::exception& e) {
      NIMBRA_WARN("Callback of gauge {} failed: {}; its observations are dropped",
                  descriptor_.name, e.what());
      continue;
    } catch (...) {
      NIMBRA_WARN("Callback of gauge {} failed; its observations are dropped", descriptor_.name);
      continue;
    }
    for (auto& [attributes, value] : observer.observations_) {
      // The index copies the key, which leaves `attributes` free to be moved into the point below.
      // Observing A=1, B=2 and then A=3 gives the points A=3, B=2: a repeat replaces the value but
      // keeps the position.
      const auto [it, inserted] = index.try_emplace(attributes, data.points.size());
      if (inserted) {
        data.points.push_back(NumberDataPoint{
            .attributes = std::move(attributes),
            .start_time_unix_nano = start_time_unix_nano_,
            .time_unix_nano = now_unix_nano,
            .value = number_value(value),
        });
      } else {
        data.points[it->second].value = number_value(value);  // the last value wins
      }
    }
  }
  if (data.points.empty()) return;
  Metric metric = metric_header();
  metric.data = std::move(data);
  out.push_back(std::move(metric));
}

template class GaugeStorage<std::uint64_t>;
template class GaugeStorage<std::int64_t>;
template class GaugeStorage<double>;

}  // namespace nimbra::otel::detail
