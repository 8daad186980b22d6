// BlockLayout: what each slot of a block holds when an instance saves it, in
// slot order (slot = layer id x tp_size + tp rank), so that a block from
// elsewhere (a peer's answer) can be checked before it is read: a block whose
// slots differ from its loader's layout could not be loaded, and would only
// take room in the cache.
//
// A layer split on the GPU (K and V apart) keeps each slot as two segments, K
// then V, of its host segment size; any other layer keeps one segment of its
// host block size and no V segment (offload::stored_slot_shape). A server
// with an SSD tier pads each segment to 512 bytes, one without keeps it as the
// GPU has it: a slot of either form loads here, so each shape names both.
//
// Thread safety: immutable once built; shared by reference count between a
// query and its prefetch task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::core {

struct SlotShape {
  std::uint64_t k_bytes = 0;  // the first (or only) segment, as this server keeps it
  std::uint64_t v_bytes = 0;  // the V segment; 0: the slot has none
  // The same slot as a server of the other SSD setting keeps it (padded or
  // not); both 0: no other form.
  std::uint64_t alt_k_bytes = 0;
  std::uint64_t alt_v_bytes = 0;

  bool has_alt() const { return alt_k_bytes != 0 || alt_v_bytes != 0; }
  // Whether a slot of K `k` and V `v` bytes (0: none) has one of the forms.
  bool accepts(std::uint64_t k, std::uint64_t v) const {
    return (k == k_bytes && v == v_bytes) || (has_alt() && k == alt_k_bytes && v == alt_v_bytes);
  }
  // The bytes of the smaller form, saturating.
  std::uint64_t min_bytes() const {
    auto sum = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    const std::uint64_t own = sum(k_bytes, v_bytes);
    if (!has_alt()) return own;
    const std::uint64_t alt = sum(alt_k_bytes, alt_v_bytes);
    return own < alt ? own : alt;
  }
  friend bool operator==(const SlotShape&, const SlotShape&) = default;
};

struct BlockLayout {
  std::vector<SlotShape> slots;

  // The fewest bytes one block of this layout can take (each slot in its
  // smaller form), saturating at the 64-bit maximum: a fetch plans with it so
  // that it never asks for fewer blocks than its byte limit can take; the
  // limit itself is checked against what each reply block reports.
  std::uint64_t block_bytes() const {
    std::uint64_t sum = 0;
    for (const SlotShape& s : slots) {
      const std::uint64_t part = s.min_bytes();
      sum = part > UINT64_MAX - sum ? UINT64_MAX : sum + part;
    }
    return sum;
  }
};

using BlockLayoutRef = std::shared_ptr<const BlockLayout>;

// Why a slot of K `k` bytes and V `v` bytes (0: none) is of neither form of
// `want`, e.g. "K of 2048 bytes where 4096 are expected", "no V part where
// 4096 bytes are expected"; nothing when it is of one of them.
std::optional<std::string> slot_shape_mismatch(std::uint64_t k, std::uint64_t v, const SlotShape& want);

}  // namespace nimbra::core
