// Small text helpers of the command line: Unicode-aware trimming and the
// number readers whose refusal texts the option parsers pass on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/error/result.h"

namespace nimbra::server::cli {

// Strips Unicode white space (the White_Space property) from both ends of
// UTF-8 text. Invalid UTF-8 is left as it is.
std::string_view trim_unicode(std::string_view text);

// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view text);

// Decimal integer readers: optional "+" (and "-" for the signed one), digits
// only. Refusals: "cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type", "number too
// small to fit in target type".
[[nodiscard]] common::TextResult<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max);
[[nodiscard]] common::TextResult<std::int64_t> read_signed(std::string_view text, std::int64_t min,
                                                           std::int64_t max);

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
