// Text helpers for what the kernel and nvidia-smi print.
//
// Integers are read strictly: an optional leading '+', then ASCII digits only,
// no blanks, no overflow. The error texts are fixed:
//   "cannot parse integer from empty string"
//   "invalid digit found in string"
//   "number too large to fit in target type"
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbra::common::numa {

[[nodiscard]] std::expected<std::uint32_t, std::string_view> parse_u32(std::string_view text);
[[nodiscard]] std::expected<std::uint64_t, std::string_view> parse_u64(std::string_view text);

// `text` without Unicode white space (ASCII blanks and controls \t \n \v \f \r,
// and the multi-byte White_Space characters such as U+00A0) at both ends.
std::string_view trim_whitespace(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (one
// replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// The text up to the first line feed, without a carriage return just before
// that line feed. Empty when `text` is empty; the whole text when it has no
// line feed.
std::string_view first_line(std::string_view text);

}  // namespace nimbra::common::numa
