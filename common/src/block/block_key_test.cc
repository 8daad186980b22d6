/*
 * Checks that BlockKey equality and hashing use both fields, that the debug form is exact for
 * plain, escaped and oversized keys, and that quoted_escaped agrees with clip on ASCII.
 */
#include "common/src/block/block_key.h"

#include <string>
#include <unordered_set>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/src/text/client_text.h"

namespace nimbra::common {
namespace {

TEST(BlockKey, EqualityAndHashCoverBothFields) {
  const BlockKey a{"ns", {1, 2, 3}};
  // Each neighbour differs from another in the namespace, the hash or both, so a comparison that
  // ignored a field would merge keys and leave fewer than six.
  const std::unordered_set<BlockKey> keys = {
      a, {"ns2", {1, 2, 3}}, {"ns", {1, 2}}, {"", {1, 2, 3}}, {"ns", {}}, {"", {}}};
  EXPECT_EQ(keys.size(), 6u);  // all distinct, empty fields included
  EXPECT_TRUE(keys.contains(BlockKey{"ns", {1, 2, 3}}));
  EXPECT_EQ(std::hash<BlockKey>{}(a), std::hash<BlockKey>{}(BlockKey(a)));
  EXPECT_NE(a, (BlockKey{"ns2", {1, 2, 3}}));
  // Moving bytes between the fields must not keep the hash.
  EXPECT_NE(std::hash<BlockKey>{}({"ab", {}}), std::hash<BlockKey>{}({"", {'a', 'b'}}));
}

TEST(BlockKey, DebugText) {
  struct Case {
    BlockKey key;
    std::string text;
  };
  // The long cases sit on both sides of the hash limit: 32 bytes print without an ellipsis or a
  // length, while 256 << 10 = 262144 bytes print 32 numbers and the total.
  const Case cases[] = {
      {{"ns", {1, 2, 255}}, R"(BlockKey { namespace: "ns", hash: [1, 2, 255] })"},
      {{"", {}}, R"(BlockKey { namespace: "", hash: [] })"},
      {{"a\"b\\c\nd\te\x01", {0}}, R"(BlockKey { namespace: "a\"b\\c\nd\te\u{1}", hash: [0] })"},
      {{"é", {7}}, R"(BlockKey { namespace: "é", hash: [7] })"},
      // Both fields bounded: the namespace clipped, the hash by its head.
      {{std::string(300, 'n'), std::vector<std::uint8_t>(kHashBytesShown, 9)},
       R"(BlockKey { namespace: ")" + std::string(256, 'n') + R"("…(truncated, 300 bytes), hash: [)" +
           fmt::format("{}", fmt::join(std::vector<int>(kHashBytesShown, 9), ", ")) + "] }"},
      {{"ns", std::vector<std::uint8_t>(256 << 10, 1)},
       R"(BlockKey { namespace: "ns", hash: [)" + fmt::format("{}", fmt::join(std::vector<int>(kHashBytesShown, 1), ", ")) +
           ", …] (262144 bytes) }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt::format("{}", c.key), c.text);
    EXPECT_EQ(fmt::format("{:?}", c.key), c.text);
  }
}

TEST(BlockKey, QuotedTextEscapesControlsAsEveryEchoOfClientText) {
  for (int byte = 0; byte < 0x80; ++byte) {
    // quoted_escaped puts a backslash before these two, so they are left out of the comparison
    // with clip.
    if (byte == '"' || byte == '\\') continue;
    // The count constructor keeps byte 0 as a one-character string.
    const std::string one(1, static_cast<char>(byte));
    SCOPED_TRACE(byte);
    EXPECT_EQ(quoted_escaped(one), "\"" + clip(one) + "\"");
  }
}

}  // namespace
}  // namespace nimbra::common
