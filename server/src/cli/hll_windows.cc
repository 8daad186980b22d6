/*
 * Turns the text of a window list into label and length pairs in one left-to-right pass that stops
 * at the first bad item. Each item is cut at the next comma, trimmed, split into leading digits
 * and a unit, converted to seconds, and checked against the windows already accepted. The stored
 * label is made anew from the seconds, so the spelling the user chose does not survive in it.
 */
#include "server/src/cli/hll_windows.h"

#include <fmt/format.h>

#include "common/src/text/text.h"
#include "server/src/cli/text.h"

namespace nimbra::server::cli {

// Units are tried from largest to smallest, so the first one that divides evenly wins: 129600 is
// not a multiple of 86400 but is 36 * 3600, giving "36h".
std::string format_hll_window_label(std::uint64_t seconds) {
  if (seconds % 86400 == 0) return fmt::format("{}d", seconds / 86400);
  if (seconds % 3600 == 0) return fmt::format("{}h", seconds / 3600);
  if (seconds % 60 == 0) return fmt::format("{}m", seconds / 60);
  return fmt::format("{}s", seconds);
}

common::TextResult<std::vector<HllWindow>> parse_hll_windows(std::string_view text) {
  std::vector<HllWindow> windows;
  std::size_t position = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view raw = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Counted before the check below, so the refusal numbers items from 1.
    ++position;
    const std::string_view item = common::trim_whitespace(raw);
    if (item.empty()) {
      return std::unexpected(fmt::format("--metric-hll-windows contains an empty window at position {}", position));
    }
    std::size_t digits = 0;
    while (digits < item.size() && item[digits] >= '0' && item[digits] <= '9') ++digits;
    // The item is not empty here, so this means at least one digit and no unit. It must come
    // before the unit lookup, which would otherwise report an empty unit.
    if (digits == item.size()) return std::unexpected(fmt::format("missing time unit in {}", item));
    if (digits == 0) {
      return std::unexpected(fmt::format("invalid number in {}: cannot parse integer from empty string", item));
    }
    auto number = common::read_unsigned(item.substr(0, digits), UINT64_MAX);
    if (!number) return std::unexpected(fmt::format("invalid number in {}: {}", item, number.error()));
    const std::string_view unit = item.substr(digits);
    // Zero marks an unmatched unit. The refusal below also keeps it from reaching the division in
    // the overflow check.
    std::uint64_t scale = 0;
    if (unit == "s") scale = 1;
    if (unit == "m") scale = 60;
    if (unit == "h") scale = 3600;
    if (unit == "d") scale = 86400;
    if (scale == 0) {
      return std::unexpected(fmt::format("unknown time unit {} in {}; use s/m/h/d", debug_quote(unit), item));
    }
    // Dividing the limit avoids a multiplication that could wrap: for days the largest number
    // accepted is 213503982334601.
    if (*number > UINT64_MAX / scale) return std::unexpected(fmt::format("duration overflows seconds in {}", item));
    const std::uint64_t seconds = *number * scale;
    if (seconds < 60) return std::unexpected(fmt::format("HLL window {} must be at least 1 minute", item));
    // Lengths are compared rather than spellings, so "60m" after "1h" is a duplicate.
    for (const HllWindow& w : windows) {
      if (w.seconds == seconds) {
        return std::unexpected(
            fmt::format("duplicate HLL window duration: {} ({})", item, format_hll_window_label(seconds)));
      }
    }
    windows.push_back({format_hll_window_label(seconds), seconds});
    // Only a missing comma ends the loop. After a trailing comma, start equals the text's size,
    // and the next pass refuses the empty item.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return windows;
}

common::TextResult<std::string> parse_hll_windows_arg(std::string_view text) {
  auto windows = parse_hll_windows(text);
  if (!windows) return std::unexpected(std::move(windows).error());
  // The parsed windows are dropped; parsing served only to validate the text.
  return std::string(text);
}

}  // namespace nimbra::server::cli
