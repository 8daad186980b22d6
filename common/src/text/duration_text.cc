/*
 * Prints a duration with integer arithmetic only, so no digit is lost to rounding.
 */
#include "common/src/text/duration_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace nimbra::common {

std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t scale;
    int digits;
    const char* suffix;
  };
  // Largest first, because the first unit that is not above ns wins; digits is the number of zeros
  // in scale.
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const Unit& unit : kUnits) {
    if (ns < unit.scale) continue;
    const std::uint64_t whole = ns / unit.scale;
    std::uint64_t fraction = ns % unit.scale;
    if (fraction == 0) return fmt::format("{}{}", whole, unit.suffix);
    // Padding keeps the place value: 1'050'000 ns leaves 50000, written 050000, and prints as
    // 1.05ms.
    std::string digits = fmt::format("{:0{}}", fraction, unit.digits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}{}", whole, digits, unit.suffix);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace nimbra::common
