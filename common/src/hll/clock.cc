#include "common/src/hll/clock.h"

#include <time.h>

namespace nimbra::common::hll {
namespace {
// CLOCK_MONOTONIC_COARSE: the same clock as steady_clock at tick resolution
// (a few milliseconds, far below any slot), at a fraction of the cost of a
// precise read; a query records thousands of hashes, each reading it.
class SystemMonotonicClock final : public MonotonicClock {
 public:
  TimePoint now() const override {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                     std::chrono::nanoseconds(ts.tv_nsec)));
  }
};
}  // namespace

const MonotonicClock& system_monotonic_clock() {
  static const SystemMonotonicClock clock;
  return clock;
}

}  // namespace nimbra::common::hll
