// RawBlock: the data of one slot of a block, as pinned-memory segments.
//
// Shapes: kOne (one contiguous segment holding the whole slot), kTwo (the K
// segment, then the V segment), kMany (any other count, kept in order).
// `size()` is the sum of the segment lengths, computed once.
//
// LayerBlock: the view of a shared RawBlock that callers needing addresses
// use (transfer-lock answers, SSD tier, remote fetch, GPU transfers). K is the
// first segment, V the second (absent for one segment or a null V address); a
// kMany block exposes only its first two. The addresses are host addresses. A
// block without segments reports a null K address of size 0 and no V.
//
// Thread safety: immutable after construction; shared across threads by
// reference count.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/src/block/segment.h"

namespace nimbra::core {

class RawBlock {
 public:
  enum class Shape : std::uint8_t { kOne, kTwo, kMany };

  explicit RawBlock(std::vector<Segment> segments);
  // The same as RawBlock({segment}) and RawBlock({k, v}), without the list.
  explicit RawBlock(Segment segment);
  RawBlock(Segment k, Segment v);

  Shape shape() const { return shape_; }
  std::uint64_t size() const { return size_; }
  std::span<const Segment> segments() const;

 private:
  Shape shape_;
  std::uint64_t size_ = 0;
  std::array<Segment, 2> inline_;  // kOne and kTwo
  std::vector<Segment> many_;      // kMany
};

using RawBlockRef = std::shared_ptr<const RawBlock>;

class LayerBlock {
 public:
  explicit LayerBlock(RawBlockRef block) : block_(std::move(block)) {}

  std::byte* k_ptr() const;
  std::uint64_t k_size() const;
  std::optional<std::byte*> v_ptr() const;
  std::optional<std::uint64_t> v_size() const;
  const RawBlockRef& raw() const { return block_; }

 private:
  RawBlockRef block_;
};

}  // namespace nimbra::core
