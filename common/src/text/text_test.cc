/*
 * Tests the integer readers, trimming, first lines, UTF-8 handling, durations and byte counts
 * against exact outputs. Refusals are compared by their full text, so rewording one in text.cc
 * breaks these tests. Many cases sit at boundaries: the last accepted value beside the first
 * refused one, and input that is empty or holds only a sign.
 */
#include "common/src/text/text.h"

#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include "common/src/text/byte_count.h"
#include "common/src/text/duration_text.h"
#include "common/src/text/utf8.h"

namespace nimbra::common {
namespace {

TEST(ParseUnsigned, StrictDecimal) {
  struct Case {
    std::string_view text;
    // Holds either the value or the refusal text, so one comparison checks both outcomes.
    std::expected<std::uint32_t, std::string_view> want;
  };
  constexpr std::string_view kEmpty = "cannot parse integer from empty string";
  constexpr std::string_view kDigit = "invalid digit found in string";
  constexpr std::string_view kLarge = "number too large to fit in target type";
  // 4294967295 is UINT32_MAX and the next integer is the first refused. A sign alone is refused as
  // a bad digit, not as empty input.
  const Case cases[] = {
      {"0", 0u},
      {"+2", 2u},
      {"4294967295", 4294967295u},
      {"007", 7u},
      {"", std::unexpected(kEmpty)},
      {"+", std::unexpected(kDigit)},
      {"-1", std::unexpected(kDigit)},
      {" 1", std::unexpected(kDigit)},
      {"1 ", std::unexpected(kDigit)},
      {"++1", std::unexpected(kDigit)},
      {"0x10", std::unexpected(kDigit)},
      {"4294967296", std::unexpected(kLarge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u32(c.text), c.want) << "'" << c.text << "'";
  }
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::unexpected(kLarge));
}

TEST(Text, TrimLinesAndUtf8) {
  EXPECT_EQ(trim_whitespace(" \t\r\n 2 \n"), "2");
  // U+00A0 is two bytes and U+3000 three, so trimming has to remove whole encodings and not single
  // bytes.
  EXPECT_EQ(trim_whitespace("\u00A02\u3000"), "2");
  EXPECT_EQ(trim_whitespace(" \n "), "");
  EXPECT_EQ(first_line("2\r\n3\n"), "2");
  EXPECT_EQ(first_line("2\r"), "2\r");
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("\nx"), "");
  EXPECT_TRUE(is_valid_utf8("é€𐍈"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  // The literal is split because a hex escape takes every hex digit after it, and b is one.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFDb");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\uFFFD");  // one truncated sequence, one replacement
  EXPECT_EQ(utf8_lossy("\xF0\x80"), "\uFFFD\uFFFD");  // 0x80 may not follow 0xF0
}

TEST(IntegerReaders, RefusalTexts) {
  EXPECT_EQ(read_unsigned("", 10).error(), "cannot parse integer from empty string");
  EXPECT_EQ(read_unsigned("+", 10).error(), "invalid digit found in string");
  EXPECT_EQ(read_unsigned("0x10", UINT64_MAX).error(), "invalid digit found in string");
  EXPECT_EQ(read_unsigned("1_000", UINT64_MAX).error(), "invalid digit found in string");
  EXPECT_EQ(read_unsigned("18446744073709551616", UINT64_MAX).error(), "number too large to fit in target type");
  EXPECT_EQ(read_unsigned("18446744073709551615", UINT64_MAX).value(), UINT64_MAX);
  EXPECT_EQ(read_unsigned("010", UINT64_MAX).value(), 10u);  // leading zeros are digits, not octal
  // The negative side reaches one further than the positive, so 2147483648 is accepted after a
  // minus sign and refused without one.
  EXPECT_EQ(read_signed("-2147483648", INT32_MIN, INT32_MAX).value(), INT32_MIN);
  EXPECT_EQ(read_signed("-2147483649", INT32_MIN, INT32_MAX).error(), "number too small to fit in target type");
  EXPECT_EQ(read_signed("2147483648", INT32_MIN, INT32_MAX).error(), "number too large to fit in target type");
  EXPECT_EQ(read_signed("-", INT32_MIN, INT32_MAX).error(), "invalid digit found in string");
}

TEST(DurationTextTest, LargestUnitWithANonZeroWholePart) {
  // 12'500 loses its trailing zeros, while 1'500'000'001 keeps all nine fraction digits.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0ns"},           {850, "850ns"},          {1'000, "1µs"},          {12'500, "12.5µs"},
      {1'234'567, "1.234567ms"}, {2'000'000'000, "2s"}, {1'500'000'001, "1.500000001s"}, {-5, "0ns"},
  };
  for (const auto& [ns, text] : cases) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(ns)), text) << ns;
  }
}

TEST(ByteCount, IecWithOneDecimal) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1536), "1.5 KiB");
  EXPECT_EQ(format_bytes(30ull << 30), "30.0 GiB");
  // As a double UINT64_MAX rounds to 2^64, and six divisions by 1024 leave 16.
  EXPECT_EQ(format_bytes(UINT64_MAX), "16.0 EiB");
}

}  // namespace
}  // namespace nimbra::common
