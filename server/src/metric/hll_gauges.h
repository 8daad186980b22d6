// The hit-rate tracker shared by the prefix-query path (which records the
// block hashes of every ready query) and the two hit-rate gauges (meter
// "nimbra-core"), which report per configured window, with the attribute
// `window` = the window's label:
//   "nimbra_hll_cardinality"     estimated distinct blocks in the window
//   "nimbra_hll_total_requests"  block requests recorded in the window
//
// register_hll_gauges() registers both once per process, from the global
// meter provider installed at that moment (metrics set-up runs first); later
// calls do nothing and keep the first tracker. Each callback reports what one
// metrics() call returned.
//
// Thread safety: all methods may be called concurrently; each holds the
// tracker's mutex for its one tracker call.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/src/hll/multi_window_hll_tracker.h"
#include "common/src/sync/mutex.h"

namespace nimbra::server::metric {

class SharedHllTracker {
 public:
  SharedHllTracker(std::span<const common::hll::HllWindow> windows, std::uint8_t bucket_bits)
      : tracker_(windows, bucket_bits) {}

  template <class Hashes>
  void record_hashes(const Hashes& hashes) NIMBRA_EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    tracker_.record_hashes(hashes);
  }
  std::vector<std::pair<std::string, common::hll::HllMetric>> metrics() NIMBRA_EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return tracker_.metrics();
  }

 private:
  common::Mutex mu_;
  common::hll::MultiWindowHllTracker tracker_ NIMBRA_GUARDED_BY(mu_);
};

void register_hll_gauges(std::shared_ptr<SharedHllTracker> tracker);

}  // namespace nimbra::server::metric
