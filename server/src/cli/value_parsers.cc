/*
 * Each parser here passes its text to a more general reader and then applies the limits of one
 * option. Syntax errors from the number readers are passed on as they are, except for memory
 * sizes, which replace them with a message quoting the number part. Nothing is kept between calls.
 */
#include "server/src/cli/value_parsers.h"

#include <cctype>

#include <fmt/format.h>

#include "common/src/text/text.h"
#include "server/src/cli/text.h"

namespace nimbra::server::cli {

// The text is cut at its first letter, so exponents cannot be used: "1e5" becomes number "1" and
// unit "e5", which is refused as unknown.
common::TextResult<std::uint64_t> parse_memory_size(std::string_view text) {
  const std::string_view trimmed = common::trim_whitespace(text);
  std::size_t letter = 0;
  while (letter < trimmed.size() && std::isalpha(static_cast<unsigned char>(trimmed[letter])) == 0) ++letter;
  const std::string_view number_part = trimmed.substr(0, letter);
  const std::string_view unit_part = trimmed.substr(letter);

  // The number part cannot hold letters, so only plain decimal syntax reads.
  auto number = read_float(common::trim_whitespace(number_part));
  if (!number) return std::unexpected(fmt::format("Invalid number: '{}'", number_part));
  // Checked before the unit, so "-1xb" is reported as negative. "-0" passes, because -0.0 is not
  // less than zero.
  if (*number < 0) return std::unexpected("Memory size cannot be negative");

  const std::string unit = ascii_lower(common::trim_whitespace(unit_part));
  // Stays zero when no unit matches, which is how an unknown unit is detected.
  double multiplier = 0;
  if (unit.empty() || unit == "b") multiplier = 1;
  if (unit == "kb") multiplier = 1024.0;
  if (unit == "mb") multiplier = 1048576.0;
  if (unit == "gb") multiplier = 1073741824.0;
  if (unit == "tb") multiplier = 1099511627776.0;
  if (multiplier == 0) return std::unexpected(fmt::format("Unknown unit: '{}'. Use kb, mb, gb, or tb", unit));

  const double bytes = *number * multiplier;
  // The limit is 2^64, which a double holds exactly. The test must precede the cast, since
  // converting a double that does not fit is undefined. "16777216tb" is 2^24 * 2^40 and lands
  // exactly on it.
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);  // toward zero; -0.0 gives 0
}

common::TextResult<double> parse_sample_rate(std::string_view text) {
  auto value = read_float(text);
  if (!value) return value;
  if (*value >= 0.0 && *value <= 1.0) return *value;  // false for not-a-number
  return std::unexpected(fmt::format("sample rate must be between 0.0 and 1.0, got {}", shortest_decimal(*value)));
}

common::TextResult<std::uint8_t> parse_hll_bucket_bits(std::string_view text) {
  // The reader's limit of 255 decides which message appears: 256 gets the reader's own, 19 the
  // range message below.
  auto value = common::read_unsigned(text, 255);
  if (!value) return std::unexpected(std::move(value).error());
  if (*value < 4 || *value > 18) {
    return std::unexpected(fmt::format("HLL bucket_bits must be in {}..={}, got {}", 4, 18, *value));
  }
  return static_cast<std::uint8_t>(*value);
}

common::TextResult<std::string> parse_nic_name(std::string_view text) {
  const std::string_view name = common::trim_whitespace(text);
  // Testing after the trim makes a name of blanks alone count as empty.
  if (name.empty()) return std::unexpected("--nics contains an empty NIC name");
  return std::string(name);
}

common::TextResult<core::TransferMode> parse_transfer_mode(std::string_view text) {
  return core::transfer_mode_from_str(text);
}

}  // namespace nimbra::server::cli
