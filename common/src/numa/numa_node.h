// NumaNode: a NUMA node number, or UNKNOWN when no node was determined.
//
// UNKNOWN is the all-ones 32-bit value; equality, ordering and hashing are
// those of the raw number, so UNKNOWN sorts after every real node. A
// default-constructed NumaNode is UNKNOWN.
//
// Formatting with fmt:
//   "{}"   display: "NUMA1", or "UNKNOWN"
//   "{:?}" debug:   "NumaNode(1)", "NumaNode(4294967295)" for UNKNOWN
// debug_string() also covers optional nodes (Some(NumaNode(1)) / None) and
// lists ([NumaNode(0), NumaNode(1)]).
//
// Thread safety: a value type.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

namespace nimbra::common::numa {

class NumaNode {
 public:
  static const NumaNode UNKNOWN;

  constexpr NumaNode() = default;
  constexpr explicit NumaNode(std::uint32_t value) : value_(value) {}

  constexpr std::uint32_t value() const { return value_; }
  constexpr bool is_unknown() const { return value_ == UINT32_MAX; }

  friend constexpr auto operator<=>(NumaNode, NumaNode) = default;

 private:
  std::uint32_t value_ = UINT32_MAX;
};

inline constexpr NumaNode NumaNode::UNKNOWN{UINT32_MAX};

std::string to_string(NumaNode node);  // display form
std::string debug_string(NumaNode node);
std::string debug_string(std::optional<NumaNode> node);
std::string debug_string(std::span<const NumaNode> nodes);

}  // namespace nimbra::common::numa

template <>
struct std::hash<nimbra::common::numa::NumaNode> {
  std::size_t operator()(nimbra::common::numa::NumaNode node) const noexcept {
    return std::hash<std::uint32_t>{}(node.value());
  }
};

template <>
struct fmt::formatter<nimbra::common::numa::NumaNode> {
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for NumaNode");
    return it;
  }
  template <class FormatContext>
  auto format(nimbra::common::numa::NumaNode node, FormatContext& ctx) const {
    if (debug) return fmt::format_to(ctx.out(), "NumaNode({})", node.value());
    if (node.is_unknown()) return fmt::format_to(ctx.out(), "UNKNOWN");
    return fmt::format_to(ctx.out(), "NUMA{}", node.value());
  }
};
