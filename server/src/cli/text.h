// Small text helpers of the command line: lower-casing, the floating-point
// reader and writer, and quoting. Trimming and the integer readers whose
// refusal texts the option parsers pass on are common/src/text/text.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/error/result.h"

namespace nimbra::server::cli {

// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view text);

// Decimal floating-point reader: optional sign, then "inf", "infinity" or
// "nan" in any case, or digits with an optional fraction and exponent; no
// blanks. Refusals: "cannot parse float from empty string", "invalid float
// literal". Out-of-range values become infinity or zero.
[[nodiscard]] common::TextResult<double> read_float(std::string_view text);

// The shortest decimal text that reads back as `value`, without exponent:
// 1.5 -> "1.5", 2.0 -> "2", infinity -> "inf", not-a-number -> "NaN".
std::string shortest_decimal(double value);

// The text in double quotes, with '"', '\\' and control characters escaped
// ("a\nb" -> "\"a\\nb\""; other controls as \u{1f}).
std::string debug_quote(std::string_view text);

}  // namespace nimbra::server::cli
