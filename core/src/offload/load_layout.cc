/*
 * Compares a block's slots with the expected shapes by index and returns the first difference; the
 * count is tested first, so one index is valid in both lists.
 */
#include "core/src/offload/load_layout.h"

#include <fmt/format.h>

namespace nimbra::core::offload {

std::optional<BlockMismatch> leased_block_mismatch(const SealedBlock& block,
                                                   std::span<const std::optional<SlotShape>> expected) {
  const std::vector<RawBlockRef>& slots = block.slots();
  if (slots.size() != expected.size()) {
    return BlockMismatch{std::nullopt, fmt::format("{} slots where {} are expected", slots.size(), expected.size())};
  }
  for (std::uint64_t i = 0; i < slots.size(); ++i) {
    // Skipping comes before the data check, so an unchecked slot may even be empty.
    if (!expected[i]) continue;
    if (!slots[i]) return BlockMismatch{i, "no data"};
    // A save keeps K then V; a slot of more parts is of no layout here.
    const std::span<const Segment> segments = slots[i]->segments();
    if (segments.size() > 2) return BlockMismatch{i, fmt::format("{} parts where at most 2 are expected", segments.size())};
    // Absent parts count as 0: no parts give K 0 and V 0, and one part of 1024 gives K 1024 and V
    // 0.
    const std::uint64_t k = segments.empty() ? 0 : segments[0].len;
    const std::uint64_t v = segments.size() == 2 ? segments[1].len : 0;
    if (std::optional<std::string> reason = slot_shape_mismatch(k, v, *expected[i])) {
      return BlockMismatch{i, std::move(*reason)};
    }
  }
  return std::nullopt;
}

}  // namespace nimbra::core::offload
