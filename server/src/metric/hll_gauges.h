// The hit-rate tracker shared by the prefix-query path (which records the
// block hashes of every ready query) and the two hit-rate gauges (meter
// "nimbra-core"), which report per configured window, with the attribute
// `window` = the window's label:
//   "nimbra_hll_cardinality"     estimated distinct blocks in the window
//   "nimbra_hll_total_requests"  block requests recorded in the window
//
// register_hll_gauges() registers both once per process, from the global
// meter provider installed at that moment (metrics set-up runs first); later
// calls do nothing and keep the first tracker. Each callback locks the
// tracker's mutex for one metrics() call and its reporting.
//
// Thread safety: the tracker only under `mu`.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "common/src/hll/multi_window_hll_tracker.h"

namespace nimbra::server::metric {

struct SharedHllTracker {
  SharedHllTracker(std::span<const common::hll::HllWindow> windows, std::uint8_t bucket_bits)
      : tracker(windows, bucket_bits) {}

  std::mutex mu;
  common::hll::MultiWindowHllTracker tracker;  // guarded by mu
};

void register_hll_gauges(std::shared_ptr<SharedHllTracker> tracker);

}  // namespace nimbra::server::metric
