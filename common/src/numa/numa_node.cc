/*
 * Turns node numbers into text through the fmt formatter in the header; the optional and list
 * overloads wrap the debug form of a single node.
 */
#include "common/src/numa/numa_node.h"

namespace nimbra::common::numa {

std::string to_string(NumaNode node) { return fmt::format("{}", node); }

std::string debug_string(NumaNode node) { return fmt::format("{:?}", node); }

std::string debug_string(std::optional<NumaNode> node) {
  return node ? fmt::format("Some({:?})", *node) : std::string("None");
}

std::string debug_string(std::span<const NumaNode> nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_string(nodes[i]);
  }
  out += ']';
  return out;
}

}  // namespace nimbra::common::numa
