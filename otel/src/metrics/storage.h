// Aggregation storage behind the instrument handles (internal to the SDK).
//
// Each instrument owns one InstrumentStorage; the handles and the meter share
// it. Sync instruments (sums, histograms) keep one cell per attribute set in a
// CellTable:
// - lookup is lock-free: the empty set has its own pointer; other sets hang in
//   64 hash chains whose heads are published with release stores. A cell never
//   moves and is never freed before its table, and its attributes and chain
//   link never change after publication;
// - insertion takes the table's mutex, which also orders the collection's walk
//   over all cells (in insertion order);
// - at kCardinalityLimit cells, new sets share one overflow cell.
// Values are relaxed atomics: a collection running beside recording threads
// sees each cell's counters at some recent point, not one global instant.
//
// Gauge storages hold callbacks; a collection copies the callback list under
// the storage's mutex and runs the callbacks without any SDK lock held, so a
// callback may create instruments or take its own locks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/sync/mutex.h"
#include "otel/src/metrics/attributes.h"
#include "otel/src/metrics/instruments.h"
#include "otel/src/metrics/metric_data.h"

namespace nimbra::otel::detail {

enum class ValueType : std::uint8_t { kU64, kI64, kF64 };

struct InstrumentDescriptor {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::kCounter;
  ValueType value_type = ValueType::kU64;
  std::vector<double> bounds;  // histograms only
};

// Same kind, value type, unit, description and bounds; names are compared
// case-insensitively by the caller.
bool same_definition(const InstrumentDescriptor& a, const InstrumentDescriptor& b);

std::uint64_t now_unix_nano();

class InstrumentStorage {
 public:
  explicit InstrumentStorage(InstrumentDescriptor descriptor);
  virtual ~InstrumentStorage() = default;
  InstrumentStorage(const InstrumentStorage&) = delete;
  InstrumentStorage& operator=(const InstrumentStorage&) = delete;

  const InstrumentDescriptor& descriptor() const { return descriptor_; }
  // Appends the instrument's metric to `out` when it has data points.
  virtual void collect(std::uint64_t now_unix_nano, std::vector<Metric>& out) = 0;
  // Drops what the storage holds on to besides its data (gauge callbacks).
  virtual void shutdown() {}

 protected:
  Metric metric_header() const;

  const InstrumentDescriptor descriptor_;
  const std::uint64_t start_time_unix_nano_;
};

// Logs (once per table) that an instrument ran out of attribute sets.
void warn_cardinality_overflow(std::string_view instrument_name);
const AttributeSet& overflow_attributes();

// Cell must have: Cell(AttributeSet, std::size_t param), `const AttributeSet
// attributes`, `Cell* next`.
template <class Cell>
class CellTable {
 public:
  CellTable(std::string_view instrument_name, std::size_t cell_param)
      : instrument_name_(instrument_name), cell_param_(cell_param) {}

  Cell& get() {
    Cell* cell = empty_.load(std::memory_order_acquire);
    return cell != nullptr ? *cell : insert(AttributeSet{});
  }

  Cell& get(const AttributeSet& attributes) {
    if (attributes.empty()) return get();
    Cell* cell = index_[attributes.hash() % kIndexSize].load(std::memory_order_acquire);
    for (; cell != nullptr; cell = cell->next) {
      if (cell->attributes == attributes) return *cell;
    }
    if (Cell* overflow = overflow_.load(std::memory_order_acquire); overflow != nullptr) {
      return *overflow;  // full: no set is inserted any more
    }
    return insert(attributes);
  }

  // Calls f(const Cell&) for every cell, in insertion order, under the mutex.
  template <class F>
  void for_each(F&& f) const {
    common::MutexLock lock(mu_);
    for (const auto& cell : cells_) f(*cell);
  }

 private:
  static constexpr std::size_t kIndexSize = 64;

  Cell& insert(const AttributeSet& attributes) {
    common::MutexLock lock(mu_);
    if (attributes.empty()) {
      if (Cell* cell = empty_.load(std::memory_order_relaxed); cell != nullptr) return *cell;
    } else {
      auto& head = index_[attributes.hash() % kIndexSize];
      for (Cell* cell = head.load(std::memory_order_relaxed); cell != nullptr; cell = cell->next) {
        if (cell->attributes == attributes) return *cell;
      }
    }
    if (Cell* overflow = overflow_.load(std::memory_order_relaxed); overflow != nullptr) {
      return *overflow;
    }
    if (cells_.size() + 1 >= kCardinalityLimit) {
      warn_cardinality_overflow(instrument_name_);
      cells_.push_back(std::make_unique<Cell>(overflow_attributes(), cell_param_));
      overflow_.store(cells_.back().get(), std::memory_order_release);
      return *cells_.back();
    }
    cells_.push_back(std::make_unique<Cell>(attributes, cell_param_));
    Cell* cell = cells_.back().get();
    if (attributes.empty()) {
      empty_.store(cell, std::memory_order_release);
    } else {
      auto& head = index_[attributes.hash() % kIndexSize];
      cell->next = head.load(std::memory_order_relaxed);
      head.store(cell, std::memory_order_release);
    }
    return *cell;
  }

  const std::string instrument_name_;
  const std::size_t cell_param_;

  mutable common::Mutex mu_;
  std::vector<std::unique_ptr<Cell>> cells_ NIMBRA_GUARDED_BY(mu_);  // insertion order

  // Written only under mu_; read without it.
  std::atomic<Cell*> empty_{nullptr};
  std::atomic<Cell*> overflow_{nullptr};
  std::array<std::atomic<Cell*>, kIndexSize> index_{};
};

inline constexpr std::size_t kCacheLine = 64;

template <class T>
struct SumCell {
  SumCell(AttributeSet attrs, std::size_t) : attributes(std::move(attrs)) {}
  const AttributeSet attributes;
  SumCell* next = nullptr;
  alignas(kCacheLine) std::atomic<T> value{0};
};

template <class T>
class SumStorage final : public InstrumentStorage {
 public:
  explicit SumStorage(InstrumentDescriptor descriptor);
  void add(T value) { table_.get().value.fetch_add(value, std::memory_order_relaxed); }
  void add(T value, const AttributeSet& attributes) {
    table_.get(attributes).value.fetch_add(value, std::memory_order_relaxed);
  }
  void collect(std::uint64_t now_unix_nano, std::vector<Metric>& out) override;

 private:
  CellTable<SumCell<T>> table_;
};

struct HistogramCell {
  HistogramCell(AttributeSet attrs, std::size_t bucket_count);
  const AttributeSet attributes;
  HistogramCell* next = nullptr;
  const std::size_t bucket_count;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets;
  alignas(kCacheLine) std::atomic<double> sum{0.0};
  std::atomic<double> min{std::numeric_limits<double>::infinity()};
  std::atomic<double> max{-std::numeric_limits<double>::infinity()};
};

class HistogramStorage final : public InstrumentStorage {
 public:
  explicit HistogramStorage(InstrumentDescriptor descriptor);
  void record(double value);
  void record(double value, const AttributeSet& attributes);
  void collect(std::uint64_t now_unix_nano, std::vector<Metric>& out) override;

 private:
  void record_into(HistogramCell& cell, double value);

  CellTable<HistogramCell> table_;
};

template <class T>
class GaugeStorage final : public InstrumentStorage {
 public:
  using Callback = std::function<void(Observer<T>&)>;
  explicit GaugeStorage(InstrumentDescriptor descriptor);
  // False after shutdown (the callback is then dropped at once).
  bool add_callback(Callback callback);
  void collect(std::uint64_t now_unix_nano, std::vector<Metric>& out) override;
  void shutdown() override;

 private:
  common::Mutex mu_;
  std::vector<std::shared_ptr<const Callback>> callbacks_ NIMBRA_GUARDED_BY(mu_);
  bool shut_down_ NIMBRA_GUARDED_BY(mu_) = false;
};

extern template class SumStorage<std::uint64_t>;
extern template class SumStorage<std::int64_t>;
extern template class GaugeStorage<std::uint64_t>;
extern template class GaugeStorage<std::int64_t>;
extern template class GaugeStorage<double>;

}  // namespace nimbra::otel::detail
