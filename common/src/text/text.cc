/*
 * Reads decimal integers under a caller's bound and narrows string views to the wanted part. The
 * readers strip at most one sign, then accumulate digit by digit and test the bound before each
 * multiplication; the parse functions are read_unsigned with a type's maximum. The trimming and
 * line functions return views into the caller's characters, which must outlive the result.
 */
#include "common/src/text/text.h"

#include <array>
#include <cstdint>

namespace nimbra::common {
namespace {

// Multi-byte UTF-8 encodings of the Unicode White_Space characters.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

TextResult<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // Only one sign is taken, so "++1" fails in the digit loop; a lone "+" becomes empty and is
  // refused as a bad digit.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Asks whether value * 10 + d would pass max before computing it. With max 4294967295 and
    // value 429496729, digit 5 gives a bound of 429496729 and passes; digit 6 gives 429496728 and
    // is refused.
    if (value > (max - d) / 10) return std::unexpected("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

// The magnitude is unsigned because the negative side reaches one further: INT32_MIN gives a limit
// of 2147483647 + 1. Adding 1 to min before negating avoids overflow at INT64_MIN.
TextResult<std::int64_t> read_signed(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::unexpected("invalid digit found in string");
  // Accumulate the magnitude against the bound of the sign's side.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
    magnitude = magnitude * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Subtracting 1 before the cast lets a magnitude of 2^63 fit std::int64_t and give INT64_MIN;
  // zero is split off since 0 - 1 would wrap.
  return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
}

TextResult<std::uint32_t> parse_u32(std::string_view text) {
  NIMBRA_ASSIGN_OR_RETURN(const std::uint64_t value, read_unsigned(text, UINT32_MAX));
  return static_cast<std::uint32_t>(value);
}

TextResult<std::uint64_t> parse_u64(std::string_view text) { return read_unsigned(text, UINT64_MAX); }

std::string_view trim_whitespace(std::string_view text) {
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    if (is_ascii_space(text.front())) {
      text.remove_prefix(1);
      changed = true;
      continue;
    }
    for (const std::string_view ws : kWideSpaces) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        changed = true;
        break;
      }
    }
  }
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    if (is_ascii_space(text.back())) {
      text.remove_suffix(1);
      changed = true;
      continue;
    }
    for (const std::string_view ws : kWideSpaces) {
      // Each encoding starts with a lead byte, so in valid UTF-8 a match cannot begin inside
      // another character.
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        changed = true;
        break;
      }
    }
  }
  return text;
}

std::string_view first_line(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  // Only one carriage return goes: "a\r\r\nb" gives "a\r".
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace nimbra::common
