/*
 * Converts between text and doubles for the option parsers and quotes text for their messages.
 * Reading checks the syntax by hand first and leaves only the conversion to strtod; writing takes
 * the shortest round-trip digits from to_chars and places the decimal point itself. The functions
 * share no state.
 */
#include "server/src/cli/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace nimbra::server::cli {

// Only the bytes A to Z change, so multi-byte UTF-8 sequences pass through intact, whatever the
// locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

common::TextResult<double> read_float(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  const std::string word = ascii_lower(body);
  // Compared after the sign is removed, so "-INF" qualifies. These words skip the digit scan, and
  // strtod reads them itself.
  const bool special = word == "inf" || word == "infinity" || word == "nan";
  // The scan is stricter than strtod, which would also take leading blanks and hexadecimal such as
  // "0x1p-1", and would stop quietly at trailing text.
  if (!special) {
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    }
    // Digits on either side of the point are enough: "1." and ".25" pass, "." does not.
    if (mantissa_digits == 0) return std::unexpected("invalid float literal");
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t exponent_digits = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
      if (exponent_digits == 0) return std::unexpected("invalid float literal");
    }
    if (i != body.size()) return std::unexpected("invalid float literal");
  }
  // The text is now plain decimal syntax; strtod reads it in the "C" locale
  // the process keeps, rounding correctly and overflowing to infinity.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back, e.g. "-1.2345e-07", written out
  // without the exponent.
  char buf[64];
  // The longest result is 24 characters (sign, 17 digits, point, and an exponent such as "e-308"),
  // so the buffer always suffices.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const long exponent = std::strtol(std::string(sci.substr(e + 1)).c_str(), nullptr, 10);
  const long point = exponent + 1;  // digits before the decimal point
  const auto n = static_cast<long>(digits.size());
  // Three places for the point. 1e-7 has digits "1" and point -6, so six zeros go in front:
  // "0.0000001". 1e21 has point 22 and one digit, so 21 zeros follow. 123.456 has point 3 of six
  // digits and is split there.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    // Compared as unsigned they are copied unchanged, which keeps UTF-8 text readable.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace nimbra::server::cli
