// Text helpers shared by every module: strict integer readers with their
// fixed refusal texts, Unicode-aware trimming, first lines. UTF-8 checks are
// in utf8.h, durations and byte counts as log lines print them in
// duration_text.h and byte_count.h.
//
// Integers are read strictly: an optional leading '+' (and '-' for the signed
// reader), then ASCII digits only, no blanks, no overflow. The refusal texts
// are fixed:
//   "cannot parse integer from empty string"
//   "invalid digit found in string"
//   "number too large to fit in target type"
//   "number too small to fit in target type"
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/error/result.h"

namespace nimbra::common {

// Decimal integers up to `max` (unsigned) or within [min, max] (signed).
[[nodiscard]] TextResult<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max);
[[nodiscard]] TextResult<std::int64_t> read_signed(std::string_view text, std::int64_t min, std::int64_t max);
[[nodiscard]] TextResult<std::uint32_t> parse_u32(std::string_view text);
[[nodiscard]] TextResult<std::uint64_t> parse_u64(std::string_view text);

// `text` without Unicode white space (ASCII blanks and controls \t \n \v \f \r,
// and the multi-byte White_Space characters such as U+00A0) at both ends.
std::string_view trim_whitespace(std::string_view text);

// The text up to the first line feed, without a carriage return just before
// that line feed. Empty when `text` is empty; the whole text when it has no
// line feed.
std::string_view first_line(std::string_view text);

}  // namespace nimbra::common
