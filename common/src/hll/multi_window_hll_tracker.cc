/*
 * Builds one tracker per window after validating the whole list, so no tracker exists when a bad
 * list is reported. Reads go through each tracker's metric(), which also expires its old slots.
 */
#include "common/src/hll/multi_window_hll_tracker.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/src/error/fatal.h"
#include "common/src/text/duration_text.h"

namespace nimbra::common::hll {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

}  // namespace

nanoseconds MultiWindowHllTracker::slot_duration_for(nanoseconds window) {
  // One hour gives 150 s; 7 days would give 7 h and is cut to 3600 s.
  return std::clamp<nanoseconds>(window / 24, seconds(60), seconds(3600));
}

MultiWindowHllTracker::MultiWindowHllTracker(std::span<const HllWindow> windows,
                                             std::uint8_t bucket_bits, const MonotonicClock& clock) {
  if (windows.empty()) fatal("MultiWindowHllTracker needs at least one window");
  for (const auto& [label, window] : windows) {
    // The cast truncates, so 59.999 s is rejected as 59 s.
    if (std::chrono::duration_cast<seconds>(window) < seconds(60)) {
      fatal(fmt::format("window {} ({}) must be at least 1 minute", label, format_duration(window)));
    }
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Compares lengths only; windows that share a label but differ in length pass.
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
  // metric() changes the tracker, hence the non-const reference and the non-const method.
  for (auto& [label, tracker] : trackers_) out.emplace_back(label, tracker.metric());
  return out;
}

}  // namespace nimbra::common::hll
