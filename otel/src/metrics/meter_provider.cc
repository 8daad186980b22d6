/*
 * Hands out meters and gathers their data. Both collect() and shutdown() copy the list of meter
 * states under mu_ and walk the copy after releasing it, so a gauge callback can ask this provider
 * for a meter while a collection runs. An inert provider never adds to the list, so its snapshots
 * carry just the resource.
 */
#include "otel/src/metrics/meter_provider.h"

#include <string>
#include <utility>

#include "common/src/sync/mutex.h"
#include "otel/src/metrics/meter_state.h"

namespace nimbra::otel {

Resource default_resource() {
  return Resource{
      .attributes = AttributeSet{{"service.name", "unknown_service"},
                                 {"telemetry.sdk.language", "cpp"},
                                 {"telemetry.sdk.name", "nimbra-otel"},
                                 {"telemetry.sdk.version", "1.0.0"}},
      .schema_url = {},
  };
}

std::shared_ptr<MeterProvider> MeterProvider::create(Resource resource) {
  return std::shared_ptr<MeterProvider>(new MeterProvider(std::move(resource), false));
}

std::shared_ptr<MeterProvider> MeterProvider::create_inert() {
  return std::shared_ptr<MeterProvider>(new MeterProvider(Resource{}, true));
}

MeterProvider::MeterProvider(Resource resource, bool inert)
    : resource_(std::move(resource)), inert_(inert) {}

MeterProvider::~MeterProvider() { shutdown(); }

Meter MeterProvider::meter(std::string_view name, std::string_view version,
                           std::string_view schema_url) {
  if (inert_) return Meter{};
  common::MutexLock lock(mu_);
  // Tested under the same lock as the insertion below, so no state can join the list after
  // shutdown() has copied it and miss having its callbacks released.
  if (shut_down_) return Meter{};
  for (const auto& state : meters_) {
    const auto& scope = state->scope();
    if (scope.name == name && scope.version == version && scope.schema_url == schema_url) {
      return Meter(state);
    }
  }
  meters_.push_back(std::make_shared<detail::MeterState>(InstrumentationScope{
      .name = std::string(name),
      .version = std::string(version),
      .schema_url = std::string(schema_url),
  }));
  return Meter(meters_.back());
}

ResourceMetrics MeterProvider::collect() {
  ResourceMetrics result;
  result.resource = resource_;
  // Stays held through the whole walk, callbacks included, unlike mu_ below, which covers just the
  // copy.
  common::MutexLock collect_lock(collect_mu_);
  std::vector<std::shared_ptr<detail::MeterState>> meters;
  {
    common::MutexLock lock(mu_);
    if (shut_down_) return result;
    meters = meters_;
  }
  // Read once, so that every meter in this snapshot is passed the same collection time.
  const std::uint64_t now = detail::now_unix_nano();
  for (const auto& state : meters) {
    ScopeMetrics scope_metrics;
    scope_metrics.scope = state->scope();
    state->collect(now, scope_metrics.metrics);
    if (!scope_metrics.metrics.empty()) result.scope_metrics.push_back(std::move(scope_metrics));
  }
  return result;
}

void MeterProvider::shutdown() {
  std::vector<std::shared_ptr<detail::MeterState>> meters;
  {
    common::MutexLock lock(mu_);
    // Makes a second call harmless, such as the destructor running after an explicit shutdown().
    if (shut_down_) return;
    shut_down_ = true;
    meters = meters_;
  }
  for (const auto& state : meters) state->shutdown();
}

}  // namespace nimbra::otel
