/*
 * Checks the bounded echo of client text byte for byte. Table rows go through both clip() and a
 * clipped() argument of fmt::format, so the string route and the formatter route must give the
 * same echo. The first table exercises the cut position, the second the escapes and their share of
 * the limit; the other tests use very large ids and lists.
 */
#include "common/src/text/client_text.h"

#include <cstdint>
#include <string>
#include <vector>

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
  // The limit covers the kept text only; the marker comes on top and gives the full length. For
  // "a" plus the emoji, byte 4 is a continuation byte, so the cut steps back three bytes to 1. In
  // the run of 0x80 bytes three steps still find no lead byte, so the cut returns to 4.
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

TEST(ClientText, ControlCharactersAreEscapedWithinTheLimit) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Row {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // Widths count after escaping, while the marker reports the raw length: "abc\n" is 3 + 2 = 5
  // wide, over 4, yet its marker says 4 bytes. In the last row the tab takes 2 and the first euro
  // sign 3; the second would reach 8, over 6, so it is dropped whole.
  const Row rows[] = {
      {"newline", "a\nb", 8, "a\\nb"},
      {"forged line", "id\n2024-01-01 ERROR forged", 64, "id\\n2024-01-01 ERROR forged"},
      {"carriage return and tab", "a\r\tb", 8, "a\\r\\tb"},
      {"NUL", std::string("a\0b", 3), 8, "a\\0b"},
      {"escape and DEL", "\x1b[2J\x7f", 16, "\\u{1b}[2J\\u{7f}"},
      {"one-digit control", "\x01\x0b", 16, "\\u{1}\\u{b}"},
      {"backslash and quote stand for themselves", "a\\n\"", 8, "a\\n\""},
      {"UTF-8 kept as is", euro + "\n", 8, euro + "\\n"},
      {"bytes of 0x80 and over are not controls", "\xC2\x85\xFF", 8, "\xC2\x85\xFF"},
      {"the escape counts against the limit", "abc\n", 4, "abc…(truncated, 4 bytes)"},
      {"an escape is not split", "ab\ncd", 3, "ab…(truncated, 5 bytes)"},
      {"escape that fits exactly", "ab\n", 4, "ab\\n"},
      {"long text cut after escapes", "\n\n\n" + std::string(10, 'x'), 8, "\\n\\n\\nxx…(truncated, 13 bytes)"},
      {"UTF-8 cut after an escape", "\t" + euro + euro, 6, "\\t" + euro + "…(truncated, 7 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clip(row.text, row.limit), row.want);
    EXPECT_EQ(fmt::format("<{}>", clipped(row.text, row.limit)), "<" + row.want + ">");
    // The second limit is far above the length of these echoes, so nothing is cut again and a
    // difference would mean a control byte was left in the first echo.
    EXPECT_EQ(clip(clip(row.text, row.limit), 1 << 20), clip(row.text, row.limit)) << "escaping twice";
  }
}

TEST(ClientText, AHundredKilobyteIdWithNewlinesMakesOneBoundedLine) {
  std::string id;
  while (id.size() < 100 * 1024) id += "peer\n[ERROR] forged\r\x1b";
  const std::string line = fmt::format("RDMA connection established: remote={}", clipped(id));
  EXPECT_EQ(line.find_first_of(std::string("\n\r\x1b", 3)), std::string::npos);
  // 64 leaves room for the 36-byte message prefix and 40 for the marker, which takes 28 bytes
  // here.
  EXPECT_LE(line.size(), 64 + kClientTextLimit + 40);
  EXPECT_TRUE(line.ends_with(fmt::format("…(truncated, {} bytes)", id.size())));
}

TEST(ClientText, AMegabyteIsBoundedByTheDefaultLimit) {
  const std::string id(1 << 20, 'x');
  const std::string message = fmt::format("instance {} not found", clipped(id));
  EXPECT_EQ(message, "instance " + std::string(kClientTextLimit, 'x') + "…(truncated, 1048576 bytes) not found");
}

// A list shows its first entries and how many it left out, each text entry
// quoted and clipped, whatever the list's length.
TEST(ClientText, ListsShowTheirFirstEntries) {
  const std::vector<std::string> ids = {"a", "b\nforged", std::string(300, 'x')};
  EXPECT_EQ(clipped_list(ids), "[\"a\", \"b\\nforged\", \"" + std::string(kClientTextLimit, 'x') +
                                   "\"…(truncated, 300 bytes)]");
  EXPECT_EQ(clipped_list(ids, 1), "[\"a\", … (2 more)]");
  EXPECT_EQ(clipped_list(std::vector<std::string>{}), "[]");
  const std::vector<std::uint32_t> many(1'000'000, 7);
  EXPECT_EQ(clipped_list(many), "[7, 7, 7, 7, 7, 7, 7, 7, … (999992 more)]");
  // Exactly kListEntriesShown items leave none over, so no tail is added.
  EXPECT_EQ(clipped_list(std::vector<int>(kListEntriesShown, 1)), "[1, 1, 1, 1, 1, 1, 1, 1]");
  // The projection yields numbers, which are written without quotes; "b\nforged" counts 8 raw
  // bytes.
  EXPECT_EQ(clipped_list(ids, 2, [](const std::string& id) { return id.size(); }), "[1, 8, … (1 more)]");
}

}  // namespace
}  // namespace nimbra::common
