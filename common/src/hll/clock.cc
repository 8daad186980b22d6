#include "common/src/hll/clock.h"

namespace nimbra::common::hll {
namespace {
class SystemMonotonicClock final : public MonotonicClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const MonotonicClock& system_monotonic_clock() {
  static const SystemMonotonicClock clock;
  return clock;
}

}  // namespace nimbra::common::hll
