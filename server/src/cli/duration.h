// Durations from 64-bit option values. Seconds given on the command line
// may be as large as 2^64 - 1; these saturate at the largest representable
// duration or time point instead of overflowing.
#pragma once

#include <chrono>
#include <cstdint>

namespace nimbra::server::cli {

// `seconds` as nanoseconds, or nanoseconds::max() when it does not fit.
constexpr std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) {
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds) * 1'000'000'000);
}

// now + d, or the clock's largest time point when that would overflow
// (d must not be negative).
template <class Clock>
typename Clock::time_point saturating_deadline(typename Clock::time_point now, std::chrono::nanoseconds d) {
  using Duration = typename Clock::duration;
  const auto headroom = Clock::time_point::max() - now;
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(headroom) <= d) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Duration>(d);
}

}  // namespace nimbra::server::cli
