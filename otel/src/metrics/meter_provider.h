// MeterProvider: owns the meters of a process (or of a test) and collects them.
//
// A provider is either live (create) or inert (create_inert): an inert
// provider hands out inert meters, whose instruments record nothing, and
// collects nothing. Meters are keyed by (name, version, schema URL); asking
// again for the same scope gives a handle on the same meter.
//
// collect() is the pull side of a metric reader: it runs every gauge callback
// and returns a cumulative snapshot (metric_data.h). Any number of readers may
// collect from one provider, each seeing all measurements since the start.
// Collections are serialised; gauge callbacks run on the collecting thread
// without SDK locks held.
//
// shutdown() ends collection: later collect() calls return the resource with
// no metrics, the gauge callbacks (and what they keep alive) are released at
// once, and instruments made afterwards are inert. Instruments made before go
// on recording into storage that no one reads. Destroying the provider
// releases the callbacks too; instrument handles keep their own aggregation.
//
// Ownership: shared (std::shared_ptr), since the global slot, exporters and
// tests hold it together. Thread safety: all methods may be called concurrently.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/src/sync/mutex.h"
#include "otel/src/metrics/meter.h"
#include "otel/src/metrics/metric_data.h"

namespace nimbra::otel {

// service.name "unknown_service" and the telemetry.sdk.* attributes.
Resource default_resource();

class MeterProvider {
 public:
  static std::shared_ptr<MeterProvider> create(Resource resource = default_resource());
  static std::shared_ptr<MeterProvider> create_inert();
  ~MeterProvider();
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;

  Meter meter(std::string_view name, std::string_view version = {},
              std::string_view schema_url = {});

  ResourceMetrics collect();
  void shutdown();

  bool inert() const { return inert_; }
  const Resource& resource() const { return resource_; }

 private:
  MeterProvider(Resource resource, bool inert);

  const Resource resource_;
  const bool inert_;

  common::Mutex mu_;
  std::vector<std::shared_ptr<detail::MeterState>> meters_ NIMBRA_GUARDED_BY(mu_);  // creation order
  bool shut_down_ NIMBRA_GUARDED_BY(mu_) = false;
  common::Mutex collect_mu_ NIMBRA_ACQUIRED_BEFORE(mu_);  // serialises collections; taken before mu_
};

}  // namespace nimbra::otel
