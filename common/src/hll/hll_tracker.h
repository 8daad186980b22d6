// HllTracker: distinct hashes and total requests over one sliding time window.
//
// The window is covered by a ring of slots of `slot_duration`, one sketch per
// slot, oldest at the front. A record at least one slot length after the
// newest slot's start opens a new slot on the grid of the first slot (skipped
// periods get no slot). Slots leave only when metric() finds their start at
// least one window old. `merged_` caches the register-wise maximum of every
// live slot but the newest and is rebuilt lazily at the next read after a slot
// was opened or removed, so a steady-state read combines two register arrays.
//
// Preconditions (fatal at construction): bucket_bits in 4..18, a positive
// slot_duration.
//
// Thread safety: none; the owner serializes calls (the server holds one mutex
// around its MultiWindowHllTracker). The clock must outlive the tracker.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>

#include "common/src/hll/clock.h"
#include "common/src/hll/hyper_log_log.h"

namespace nimbra::common::hll {

struct HllMetric {
  double estimate = 0;         // distinct hashes in the window
  std::uint64_t total = 0;     // hashes recorded in the live slots, repeats included
  double repeat_rate = 0;      // (total - min(estimate, total)) / total; 0 when total is 0
  std::uint64_t live_slots = 0;
};

struct WindowSlot {
  HyperLogLog hll;
  TimePoint start;
  std::uint64_t count = 0;
};

class HllTracker {
 public:
  HllTracker(std::chrono::nanoseconds slot_duration, std::chrono::nanoseconds window,
             std::uint8_t bucket_bits, const MonotonicClock& clock = system_monotonic_clock());

  void record(std::span<const std::uint8_t> hash);
  // Drops expired slots, then reads the window.
  HllMetric metric();

  std::chrono::nanoseconds slot_duration() const { return slot_duration_; }
  std::chrono::nanoseconds window() const { return window_; }
  const std::deque<WindowSlot>& slots() const { return slots_; }

 private:
  const MonotonicClock* clock_;
  std::deque<WindowSlot> slots_;  // oldest first; the back is being written
  HyperLogLog merged_;            // every live slot except the newest, when !merged_dirty_
  std::chrono::nanoseconds slot_duration_;
  std::chrono::nanoseconds window_;
  bool merged_dirty_ = false;
  std::uint8_t bucket_bits_;
};

}  // namespace nimbra::common::hll
