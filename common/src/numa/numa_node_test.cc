/*
 * Checks the exact display and debug texts of node values, and that equality, ordering and hashing
 * follow the raw number.
 */
#include "common/src/numa/numa_node.h"

#include <algorithm>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra::common::numa {
namespace {

TEST(NumaNode, DisplayAndDebugTexts) {
  EXPECT_EQ(fmt::format("{}", NumaNode(1)), "NUMA1");
  EXPECT_EQ(fmt::format("{}", NumaNode::UNKNOWN), "UNKNOWN");
  EXPECT_EQ(fmt::format("{:?}", NumaNode(1)), "NumaNode(1)");
  EXPECT_EQ(fmt::format("{:?}", NumaNode::UNKNOWN), "NumaNode(4294967295)");
  EXPECT_EQ(debug_string(std::optional<NumaNode>(NumaNode(1))), "Some(NumaNode(1))");
  EXPECT_EQ(debug_string(std::optional<NumaNode>()), "None");
  // The vector converts to the span overload, which joins the debug forms of the elements with a
  // comma and a space.
  const std::vector<NumaNode> nodes = {NumaNode(0), NumaNode(1)};
  EXPECT_EQ(debug_string(nodes), "[NumaNode(0), NumaNode(1)]");
  EXPECT_EQ(to_string(NumaNode(12)), "NUMA12");
}

TEST(NumaNode, OrdersByNumberWithUnknownLast) {
  EXPECT_EQ(NumaNode(), NumaNode::UNKNOWN);
  EXPECT_EQ(NumaNode(UINT32_MAX), NumaNode::UNKNOWN);
  EXPECT_TRUE(NumaNode::UNKNOWN.is_unknown());
  // UNKNOWN goes in first and must come out last, because its raw value 4294967295 is greater than
  // 3 and 0.
  std::vector<NumaNode> nodes = {NumaNode::UNKNOWN, NumaNode(3), NumaNode(0)};
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<NumaNode>{NumaNode(0), NumaNode(3), NumaNode::UNKNOWN}));
  std::map<NumaNode, int> by_node = {{NumaNode(1), 1}};
  EXPECT_EQ(by_node.at(NumaNode(1)), 1);
  EXPECT_EQ(std::hash<NumaNode>{}(NumaNode(5)), std::hash<std::uint32_t>{}(5));
}

}  // namespace
}  // namespace nimbra::common::numa
