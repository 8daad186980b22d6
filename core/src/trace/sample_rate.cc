/*
 * Converts a sampling fraction to whole thousandths in one process-wide atomic.
 */
#include "core/src/trace/sample_rate.h"

#include <algorithm>
#include <cmath>

namespace nimbra::core::trace {

std::atomic<std::uint32_t> SAMPLE_RATE_PERMILLE{0};

void set_trace_sample_rate(double rate) {
  // NaN is caught first: clamp would pass it through, and converting it to an integer is
  // undefined.
  const double permille = std::isnan(rate) ? 0.0 : std::clamp(rate * 1000.0, 0.0, 1000.0);
  SAMPLE_RATE_PERMILLE.store(static_cast<std::uint32_t>(permille));  // truncates toward zero
}

}  // namespace nimbra::core::trace
