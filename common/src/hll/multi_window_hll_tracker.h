// MultiWindowHllTracker: one HllTracker per configured window, in the order
// the windows were given, each under its label.
//
// Slot length per window: window / 24, clamped to 60 s .. 3600 s.
// Preconditions (fatal at construction; the option parser has checked them
// already): at least one window ("MultiWindowHllTracker needs at least one
// window"), every window at least 60 whole seconds ("window {} ({}) must be at
// least 1 minute"), no two windows of equal length ("duplicate window
// duration: {}"), bucket_bits in 4..18.
//
// Thread safety: none; the server guards it with one mutex, held by the
// prefix-query path around record_hashes and by each gauge callback around
// metrics. The clock must outlive the tracker.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/src/hll/clock.h"
#include "common/src/hll/hll_tracker.h"
#include "common/src/hll/hyper_log_log.h"

namespace nimbra::common::hll {

using HllWindow = std::pair<std::string, std::chrono::nanoseconds>;

class MultiWindowHllTracker {
 public:
  MultiWindowHllTracker(std::span<const HllWindow> windows, std::uint8_t bucket_bits,
                        const MonotonicClock& clock = system_monotonic_clock());

  static std::chrono::nanoseconds slot_duration_for(std::chrono::nanoseconds window);

  // Records every hash (any contiguous byte container) into every window, in
  // list order; each record reads the clock itself.
  template <class Hashes>
  void record_hashes(const Hashes& hashes) {
    for (auto& [label, tracker] : trackers_) {
      for (const auto& hash : hashes) tracker.record(hash_bytes(hash));
    }
  }

  // One entry per window, in construction order; drops expired slots first.
  std::vector<std::pair<std::string, HllMetric>> metrics();

  const std::vector<std::pair<std::string, HllTracker>>& trackers() const { return trackers_; }

 private:
  std::vector<std::pair<std::string, HllTracker>> trackers_;
};

}  // namespace nimbra::common::hll
