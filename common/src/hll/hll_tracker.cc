/*
 * Counts hashes into time slots and combines the live ones on a read. record() writes only to the
 * back slot, and metric() expires from the front before it refreshes the cached merge, so an
 * expired slot never reaches the result.
 */
#include "common/src/hll/hll_tracker.h"

#include <algorithm>

#include "common/src/error/fatal.h"

namespace nimbra::common::hll {

HllTracker::HllTracker(std::chrono::nanoseconds slot_duration, std::chrono::nanoseconds window,
                       std::uint8_t bucket_bits, const MonotonicClock& clock)
    : clock_(&clock),
      merged_(bucket_bits),
      slot_duration_(slot_duration),
      window_(window),
      bucket_bits_(bucket_bits) {
  // record() divides by the slot length.
  if (slot_duration <= std::chrono::nanoseconds::zero()) fatal("HLL slot_duration must be positive");
}

void HllTracker::record(std::span<const std::uint8_t> hash) {
  const TimePoint now = clock_->now();
  TimePoint start = now;
  if (!slots_.empty()) {
    WindowSlot& newest = slots_.back();
    // A clock that steps back counts as no time passed, which keeps slot starts ascending.
    const auto elapsed = std::max(now - newest.start, TimePoint::duration::zero());
    if (elapsed < slot_duration_) {
      newest.hll.insert(hash);
      ++newest.count;
      return;
    }
    const auto k = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed) / slot_duration_;
    // With 60 s slots and 179 s elapsed, k is 2 and the start moves by 120 s.
    start = newest.start + slot_duration_ * k;
  }
  // The former newest slot must now enter the cached merge.
  merged_dirty_ = true;
  slots_.push_back(WindowSlot{HyperLogLog(bucket_bits_), start, 1});
  slots_.back().hll.insert(hash);
}

HllMetric HllTracker::metric() {
  const TimePoint now = clock_->now();
  while (!slots_.empty() && now - slots_.front().start >= window_) {
    slots_.pop_front();
    merged_dirty_ = true;
  }
  if (merged_dirty_) {
    merged_.clear();
    // Written as i + 1 so that an empty deque does not wrap around.
    for (std::size_t i = 0; i + 1 < slots_.size(); ++i) merged_.merge(slots_[i].hll);
    merged_dirty_ = false;
  }
  HllMetric metric;
  // back() below needs at least one slot.
  if (slots_.empty()) return metric;
  metric.estimate = estimate_combined(merged_.registers(), slots_.back().hll.registers());
  for (const WindowSlot& slot : slots_) metric.total += slot.count;
  if (metric.total > 0) {
    const auto total = static_cast<double>(metric.total);
    // An estimate above the total would otherwise make the rate negative.
    metric.repeat_rate = (total - std::min(metric.estimate, total)) / total;
  }
  metric.live_slots = slots_.size();
  return metric;
}

}  // namespace nimbra::common::hll
