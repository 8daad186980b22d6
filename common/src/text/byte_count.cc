/*
 * Divides by 1024 until the value falls below 1024 or the unit table ends; counts under 1024 print
 * as integers.
 */
#include "common/src/text/byte_count.h"

#include <array>

#include <fmt/format.h>

namespace nimbra::common {

std::string format_bytes(std::uint64_t bytes) {
  static constexpr std::array<const char*, 7> kUnits = {"B",   "KiB", "MiB", "GiB",
                                                        "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 1536 takes one step to 1.5 KiB; the size check keeps the index inside kUnits.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace nimbra::common
