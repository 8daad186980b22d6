#include "common/src/hll/multi_window_hll_tracker.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/src/error/fatal.h"

namespace nimbra::common::hll {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// "<whole>[.<fraction without trailing zeros>]<unit>"
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          std::string_view unit) {
  std::string text = fmt::format("{}", whole);
  if (fraction != 0) {
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (frac.back() == '0') frac.pop_back();
    text += '.';
    text += frac;
  }
  text += unit;
  return text;
}

}  // namespace

std::string format_duration(nanoseconds d) {
  if (d < nanoseconds::zero()) return "-" + format_duration(-d);
  const auto ns = static_cast<std::uint64_t>(d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

nanoseconds MultiWindowHllTracker::slot_duration_for(nanoseconds window) {
  return std::clamp<nanoseconds>(window / 24, seconds(60), seconds(3600));
}

MultiWindowHllTracker::MultiWindowHllTracker(std::span<const HllWindow> windows,
                                             std::uint8_t bucket_bits, const MonotonicClock& clock) {
  if (windows.empty()) fatal("MultiWindowHllTracker needs at least one window");
  for (const auto& [label, window] : windows) {
    if (std::chrono::duration_cast<seconds>(window) < seconds(60)) {
      fatal(fmt::format("window {} ({}) must be at least 1 minute", label, format_duration(window)));
    }
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (windows[j].second == windows[i].second) {
        fatal(fmt::format("duplicate window duration: {}", format_duration(windows[i].second)));
      }
    }
  }
  trackers_.reserve(windows.size());
  for (const auto& [label, window] : windows) {
    trackers_.emplace_back(label, HllTracker(slot_duration_for(window), window, bucket_bits, clock));
  }
}

std::vector<std::pair<std::string, HllMetric>> MultiWindowHllTracker::metrics() {
  std::vector<std::pair<std::string, HllMetric>> out;
  out.reserve(trackers_.size());
  for (auto& [label, tracker] : trackers_) out.emplace_back(label, tracker.metric());
  return out;
}

}  // namespace nimbra::common::hll
