/*
 * Pins down the edge cases of the text helpers: which integer spellings are accepted and the exact
 * error for the others, what trimming removes, where a line ends, and how broken UTF-8 is judged
 * and replaced.
 */
#include "common/src/numa/text.h"

#include <gtest/gtest.h>

namespace nimbra::common::numa {
namespace {

TEST(ParseUnsigned, StrictDecimal) {
  struct Case {
    std::string_view text;
    std::expected<std::uint32_t, std::string_view> want;
  };
  constexpr std::string_view kEmpty = "cannot parse integer from empty string";
  constexpr std::string_view kDigit = "invalid digit found in string";
  constexpr std::string_view kLarge = "number too large to fit in target type";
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
  // Quotes the input in the message, so cases that differ only in blanks can be told apart.
  for (const Case& c : cases) EXPECT_EQ(parse_u32(c.text), c.want) << "'" << c.text << "'";
  // The largest 64-bit value and its successor show that the overflow limit follows the type.
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::unexpected(kLarge));
}

TEST(Text, TrimLinesAndUtf8) {
  EXPECT_EQ(trim_whitespace(" \t\r\n 2 \n"), "2");
  EXPECT_EQ(trim_whitespace("\u00A02\u3000"), "2");
  EXPECT_EQ(trim_whitespace(" \n "), "");
  EXPECT_EQ(first_line("2\r\n3\n"), "2");
  // A carriage return is dropped only when a line feed follows it.
  EXPECT_EQ(first_line("2\r"), "2\r");
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("\nx"), "");
  // Characters of two, three and four bytes.
  EXPECT_TRUE(is_valid_utf8("é€𐍈"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  // The literal is split because b is a hex digit and would extend the escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFDb");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\uFFFD");  // one truncated sequence, one replacement
  EXPECT_EQ(utf8_lossy("\xF0\x80"), "\uFFFD\uFFFD");  // 0x80 may not follow 0xF0
}

}  // namespace
}  // namespace nimbra::common::numa
