/*
 * Publishes the tracker's figures as two observable gauges. Nothing is pushed: a collection runs
 * the callbacks, which read the tracker then and report one value per window.
 */
#include "server/src/metric/hll_gauges.h"

#include <cstdint>

#include "otel/src/metrics/global.h"

namespace nimbra::server::metric {
namespace {

// Groups both handles so that a single static can hold them.
struct HllGaugeHandles {
  otel::ObservableGauge cardinality;
  otel::ObservableGauge total_requests;
};

HllGaugeHandles make_gauges(const std::shared_ptr<SharedHllTracker>& tracker) {
  const otel::Meter meter = otel::global_meter("nimbra-core");
  auto cardinality = meter.create_f64_observable_gauge(
      "nimbra_hll_cardinality", {.description = "Estimated distinct blocks seen in the sliding window"},
      [tracker](otel::F64Observer& observer) {
        for (const auto& [label, metric] : tracker->metrics()) {
          observer.observe(metric.estimate, otel::AttributeSet{{"window", label}});
        }
      });
  auto total_requests = meter.create_u64_observable_gauge(
      "nimbra_hll_total_requests", {.description = "Total block requests in the sliding window"},
      [tracker](otel::U64Observer& observer) {
        // This is a separate metrics() call from the other gauge's, so hashes recorded in between
        // can show in one gauge and not the other.
        for (const auto& [label, metric] : tracker->metrics()) {
          observer.observe(metric.total, otel::AttributeSet{{"window", label}});
        }
      });
  return HllGaugeHandles{std::move(cardinality), std::move(total_requests)};
}

}  // namespace

void register_hll_gauges(std::shared_ptr<SharedHllTracker> tracker) {
  // HLL_GAUGES: made by the first call only and kept for the life of the
  // process.
  [[maybe_unused]] static const HllGaugeHandles gauges = make_gauges(tracker);
}

}  // namespace nimbra::server::metric
