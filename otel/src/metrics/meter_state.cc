/*
 * Registers the instruments of one meter and ties the public handles to their storage. The create
 * methods build a descriptor and pass it to find_or_create(), which returns a matching storage or
 * appends a new one; a null result leaves the handle inert. Collection and shutdown copy the list
 * under mu_ and call into the storages after releasing it, so callbacks may create instruments on
 * the same meter.
 */
#include "otel/src/metrics/meter_state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>

#include "common/src/logging/logging.h"
#include "common/src/sync/mutex.h"

namespace nimbra::otel::detail {
namespace {

constexpr std::string_view kLogTarget = "nimbra_otel::metrics";

// Names of different length compare unequal, because std::equal is given both ends. The casts are
// needed since std::tolower is undefined for negative char values.
bool equal_ignore_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Non-finite values are dropped before sorting because NaN breaks the ordering std::sort relies
// on, and sorting comes before std::unique, which removes just adjacent duplicates. So {0.5, 0.1,
// 1.0, 0.5} becomes {0.1, 0.5, 1.0} and is logged. A list of non-finite values alone ends up empty
// and does not fall back to the defaults.
std::vector<double> normalized_bounds(std::string_view name, const std::vector<double>& given) {
  if (given.empty()) return default_histogram_boundaries();
  std::vector<double> bounds;
  bounds.reserve(given.size());
  for (double b : given) {
    if (std::isfinite(b)) bounds.push_back(b);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  if (bounds != given) {
    NIMBRA_WARN("Histogram {}: bucket bounds must be finite and strictly ascending; using {} bound(s)",
                name, bounds.size());
  }
  return bounds;
}

InstrumentDescriptor make_descriptor(std::string_view name, std::string_view description,
                                     std::string_view unit, InstrumentKind kind, ValueType type) {
  return InstrumentDescriptor{
      .name = std::string(name),
      .description = std::string(description),
      .unit = std::string(unit),
      .kind = kind,
      .value_type = type,
      .bounds = {},
  };
}

}  // namespace

bool valid_instrument_name(std::string_view name) {
  // The empty check has to come first, as name[0] is read next. The limit of 255 is the leading
  // letter plus 254 more characters.
  if (name.empty() || name.size() > 255) return false;
  if (std::isalpha(static_cast<unsigned char>(name[0])) == 0) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-' ||
           c == '/';
  });
}

// Search and insertion happen under one lock, so two threads asking for the same new instrument
// end up with one storage. The name is checked before locking, as that needs no shared state.
template <class Storage>
std::shared_ptr<Storage> MeterState::find_or_create(InstrumentDescriptor descriptor) {
  if (!valid_instrument_name(descriptor.name)) {
    NIMBRA_WARN("Invalid instrument name \"{}\" in meter {}: the instrument records nothing",
                descriptor.name, scope_.name);
    return nullptr;
  }
  common::MutexLock lock(mu_);
  if (shut_down_) return nullptr;
  for (const auto& existing : instruments_) {
    if (!equal_ignore_case(existing->descriptor().name, descriptor.name)) continue;
    if (same_definition(existing->descriptor(), descriptor)) {
      // The list holds base pointers, so the concrete type is confirmed here; a mismatch is
      // treated as a conflicting definition.
      if (auto same = std::dynamic_pointer_cast<Storage>(existing)) return same;
    }
    NIMBRA_WARN(
        "Instrument {} in meter {} is already registered with another definition; both are "
        "exported",
        descriptor.name, scope_.name);
    break;
  }
  // Moves the descriptor away, so this must stay below the warning that still prints its name.
  auto storage = std::make_shared<Storage>(std::move(descriptor));
  instruments_.push_back(storage);
  return storage;
}

U64Counter MeterState::create_u64_counter(std::string_view name, const InstrumentOptions& options) {
  U64Counter counter;
  counter.storage_ = find_or_create<SumStorage<std::uint64_t>>(make_descriptor(
      name, options.description, options.unit, InstrumentKind::kCounter, ValueType::kU64));
  return counter;
}

I64UpDownCounter MeterState::create_i64_up_down_counter(std::string_view name,
                                                        const InstrumentOptions& options) {
  I64UpDownCounter counter;
  counter.storage_ = find_or_create<SumStorage<std::int64_t>>(make_descriptor(
      name, options.description, options.unit, InstrumentKind::kUpDownCounter, ValueType::kI64));
  return counter;
}

F64Histogram MeterState::create_f64_histogram(std::string_view name, const HistogramOptions& options) {
  auto descriptor = make_descriptor(name, options.description, options.unit,
                                    InstrumentKind::kHistogram, ValueType::kF64);
  // Set before registration, so the storage is built from the cleaned bounds and not from the
  // caller's list.
  descriptor.bounds = normalized_bounds(name, options.boundaries);
  F64Histogram histogram;
  histogram.storage_ = find_or_create<HistogramStorage>(std::move(descriptor));
  return histogram;
}

template <class T>
ObservableGauge MeterState::create_observable_gauge(std::string_view name,
                                                    const InstrumentOptions& options,
                                                    ValueType value_type,
                                                    typename GaugeStorage<T>::Callback callback) {
  // Refused before registration, so an empty callback leaves no storage in the list.
  if (!callback) return ObservableGauge(false);
  auto storage = find_or_create<GaugeStorage<T>>(make_descriptor(
      name, options.description, options.unit, InstrumentKind::kObservableGauge, value_type));
  if (storage == nullptr) return ObservableGauge(false);
  // The lock is free again by now and shutdown() may already have run, so the handle's state comes
  // from add_callback() itself.
  return ObservableGauge(storage->add_callback(std::move(callback)));
}

// The template body is visible in this source file alone, so the value types used elsewhere have
// to be instantiated here.
template ObservableGauge MeterState::create_observable_gauge<std::uint64_t>(
    std::string_view, const InstrumentOptions&, ValueType, GaugeStorage<std::uint64_t>::Callback);
template ObservableGauge MeterState::create_observable_gauge<std::int64_t>(
    std::string_view, const InstrumentOptions&, ValueType, GaugeStorage<std::int64_t>::Callback);
template ObservableGauge MeterState::create_observable_gauge<double>(
    std::string_view, const InstrumentOptions&, ValueType, GaugeStorage<double>::Callback);

void MeterState::collect(std::uint64_t now_unix_nano, std::vector<Metric>& out) {
  std::vector<std::shared_ptr<InstrumentStorage>> instruments;
  {
    common::MutexLock lock(mu_);
    // An instrument added after this copy, for example by a running callback, first appears in the
    // next collection.
    instruments = instruments_;
  }
  for (const auto& instrument : instruments) instrument->collect(now_unix_nano, out);
}

void MeterState::shutdown() {
  std::vector<std::shared_ptr<InstrumentStorage>> instruments;
  {
    common::MutexLock lock(mu_);
    // Set in the same critical section as the copy, so no instrument can be registered that the
    // loop below would miss.
    shut_down_ = true;
    instruments = instruments_;
  }
  for (const auto& instrument : instruments) instrument->shutdown();
}

}  // namespace nimbra::otel::detail
