// The monotonic clock the hit-rate trackers read, as a seam: the server uses
// system_monotonic_clock(); tests drive a ManualClock so that slot and window
// boundaries are hit exactly, without sleeping.
//
// Lifetime: a tracker keeps a reference to its clock; the clock must outlive it.
// Thread safety: the system clock may be read from any thread; ManualClock is
// for single-threaded tests.
#pragma once

#include <chrono>

namespace nimbra::common::hll {

using TimePoint = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual TimePoint now() const = 0;
};

const MonotonicClock& system_monotonic_clock();

class ManualClock final : public MonotonicClock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1))) : now_(start) {}
  TimePoint now() const override { return now_; }
  void set(TimePoint t) { now_ = t; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  TimePoint now_;
};

}  // namespace nimbra::common::hll
