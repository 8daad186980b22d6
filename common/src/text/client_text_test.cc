#include "common/src/text/client_text.h"

#include <string>

#include <gtest/gtest.h>

namespace nimbra::common {
namespace {

TEST(ClientText, ShortTextStaysExactAndLongTextIsCutOnACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Row {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Row rows[] = {
      {"empty", "", 4, ""},
      {"at the limit", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd…(truncated, 5 bytes)"},
      {"two-byte character split", "abc" + e_acute, 4, "abc…(truncated, 5 bytes)"},
      {"three-byte character split", "ab" + euro, 4, "ab…(truncated, 5 bytes)"},
      {"four-byte character split after one", "a" + emoji, 4, "a…(truncated, 5 bytes)"},
      {"four-byte character split after three", "abc" + emoji, 4, "abc…(truncated, 7 bytes)"},
      {"four-byte character kept whole", emoji + "z", 4, emoji + "…(truncated, 5 bytes)"},
      {"not UTF-8: a run of continuation bytes", std::string(8, '\x80'), 4,
       std::string(4, '\x80') + "…(truncated, 8 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clip(row.text, row.limit), row.want);
    EXPECT_EQ(fmt::format("<{}>", clipped(row.text, row.limit)), "<" + row.want + ">");
  }
}

TEST(ClientText, AMegabyteIsBoundedByTheDefaultLimit) {
  const std::string id(1 << 20, 'x');
  const std::string message = fmt::format("instance {} not found", clipped(id));
  EXPECT_EQ(message, "instance " + std::string(kClientTextLimit, 'x') + "…(truncated, 1048576 bytes) not found");
}

}  // namespace
}  // namespace nimbra::common
