/*
 * Validates UTF-8 and replaces what is invalid. The validator skips ASCII eight bytes at a time
 * and stops at the first bad sequence; the lossy decoder takes from its helper either a valid
 * length to copy or the length of a bad part to replace. Both narrow the second byte's range by
 * lead byte, so they accept the same sequences.
 */
#include "common/src/text/utf8.h"

#include <cstring>

namespace nimbra::common {

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not
// one; `*bad_len` receives the length of the maximal invalid subpart then.
std::size_t utf8_sequence_length(std::string_view s, std::size_t* bad_len) {
  // Needs a non-empty view; the loop in utf8_lossy ensures it.
  const auto b0 = static_cast<unsigned char>(s[0]);
  *bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // Below 0xA0 this would be an overlong form of a code point under U+0800; the later bounds
    // likewise keep out surrogates, overlong four-byte forms and code points above U+10FFFF.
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
    // *bad_len then holds the bytes accepted so far: E2 82 gives 2, hence one replacement.
    if (i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i]);
    const bool ok = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    *bad_len = i + 1;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      // Tests the top bit of all eight bytes at once, whatever the byte order.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      return false;
    }
    // Past this check, s[i + 1] to s[i + len - 1] are inside the buffer.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (!is_continuation(s[i + k])) return false;
    }
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence_length(bytes, &bad);
    if (n == 0) {
      out += "\uFFFD";
      // bad is at least 1, so the loop moves forward on invalid input too.
      bytes.remove_prefix(bad);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace nimbra::common
