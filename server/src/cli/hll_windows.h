// The hit-rate window list: comma-separated durations such as "15m,1h,24h",
// each an unsigned integer with one unit letter s, m, h or d, at least one
// minute long, all of different lengths. Each window is labelled canonically
// by the largest unit that divides it (86400 s is "1d", 5400 s is "90m").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/error/result.h"

namespace nimbra::server::cli {

struct HllWindow {
  std::string label;
  std::uint64_t seconds = 0;
  bool operator==(const HllWindow&) const = default;
};

// The windows in input order, or the text of the first item's failure.
[[nodiscard]] common::TextResult<std::vector<HllWindow>> parse_hll_windows(std::string_view text);

// The option's parser: the input text unchanged once parse_hll_windows()
// accepts it.
[[nodiscard]] common::TextResult<std::string> parse_hll_windows_arg(std::string_view text);

std::string format_hll_window_label(std::uint64_t seconds);

}  // namespace nimbra::server::cli
