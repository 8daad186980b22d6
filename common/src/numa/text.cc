/*
 * Parses unsigned integers, trims white space, cuts out a first line, and checks or repairs UTF-8.
 * The functions returning a string_view of their input copy nothing, so the result lives only as
 * long as the caller's buffer. is_valid_utf8 and utf8_lossy both step through the bytes with
 * utf8_sequence_length and differ only in what they do at a bad sequence.
 */
#include "common/src/numa/text.h"

#include <array>
#include <limits>

namespace nimbra::common::numa {
namespace {

template <class T>
std::expected<T, std::string_view> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  T value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const T digit = static_cast<T>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. For 32 bits with
    // value 429496729, digit 5 gives the limit 429496729 and passes, while digit 6 gives 429496728
    // and fails.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not
// one; `*bad_len` receives the length of the maximal invalid subpart then.
std::size_t utf8_sequence_length(std::string_view s, std::size_t* bad_len) {
  // The caller must pass at least one byte.
  const auto b0 = static_cast<unsigned char>(s[0]);
  *bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only begin overlong forms, so they fall through to the invalid case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // The narrowed second-byte ranges exclude overlong forms after E0 and F0, surrogates after ED,
    // and values above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    // Input cut off inside a sequence: bad_len already covers the bytes that fitted, so E2 82
    // reports 2.
    if (i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i]);
    const bool ok = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    *bad_len = i + 1;
  }
  return need;
}

// Multi-byte UTF-8 encodings of the Unicode White_Space characters.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::expected<std::uint32_t, std::string_view> parse_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}

std::expected<std::uint64_t, std::string_view> parse_u64(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

std::string_view trim_whitespace(std::string_view text) {
  // Each pass removes one character, and a pass that removes nothing ends the loop.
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
      // Each table entry starts with a lead byte, so in valid UTF-8 a match cannot begin in the
      // middle of a character.
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        changed = true;
        break;
      }
    }
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence_length(bytes, &bad);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a replacement takes three bytes and may stand for a single bad one.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence_length(bytes, &bad);
    if (n == 0) {
      out += "\uFFFD";
      // bad is at least 1, so the loop moves forward on any input.
      bytes.remove_prefix(bad);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string_view first_line(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace nimbra::common::numa
