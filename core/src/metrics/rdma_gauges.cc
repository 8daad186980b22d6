/*
 * Registers a gauge that reads its engine at each collection; a flag and a mutex, both static
 * inside the one function, let a single call through.
 */
#include "core/src/metrics/rdma_gauges.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "common/src/logging/logging.h"
#include "common/src/sync/mutex.h"
#include "core/src/metrics/core_metrics.h"
#include "otel/src/metrics/global.h"

namespace nimbra::core::metrics {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::metrics";

}  // namespace

void register_rdma_gauges(std::shared_ptr<const QueuePairCounter> engine) {
  // This return comes before the flag is touched, so a null engine does not use up the one
  // registration.
  if (engine == nullptr) {
    NIMBRA_WARN("RDMA queue-pair gauge not registered: no transfer engine given");
    return;
  }
  static common::Mutex mu;
  static bool registered = false;  // guarded by mu
  common::MutexLock lock(mu);
  if (registered) return;  // `engine` is released on return
  registered = true;
  otel::global_meter(kMeterName)
      .create_u64_observable_gauge(
          "nimbra_rdma_qps", {.description = "Active RC queue pairs across all RDMA NICs"},
          [engine = std::move(engine)](otel::U64Observer& observer) { observer.observe(engine->num_qps()); });
}

}  // namespace nimbra::core::metrics
