/*
 * Stores one or two segments inline and any other count in a vector, and gives both out as one
 * span, which LayerBlock reads to find K and V.
 */
#include "core/src/block/raw_block.h"

namespace nimbra::core {

RawBlock::RawBlock(std::vector<Segment> segments) {
  // Summed first, because the kMany branch moves the whole list away.
  for (const Segment& s : segments) size_ += s.len;
  if (segments.size() == 1) {
    shape_ = Shape::kOne;
    inline_[0] = std::move(segments[0]);
  } else if (segments.size() == 2) {
    shape_ = Shape::kTwo;
    inline_[0] = std::move(segments[0]);
    inline_[1] = std::move(segments[1]);
  } else {
    shape_ = Shape::kMany;
    many_ = std::move(segments);
  }
}

// The length is read in the initializer list, before the body moves the segment.
RawBlock::RawBlock(Segment segment) : shape_(Shape::kOne), size_(segment.len) { inline_[0] = std::move(segment); }

RawBlock::RawBlock(Segment k, Segment v) : shape_(Shape::kTwo), size_(k.len + v.len) {
  inline_[0] = std::move(k);
  inline_[1] = std::move(v);
}

// The span points into this object, so it is valid only while the block lives.
std::span<const Segment> RawBlock::segments() const {
  switch (shape_) {
    case Shape::kOne:
      return {inline_.data(), 1};
    case Shape::kTwo:
      return {inline_.data(), 2};
    case Shape::kMany:
      return many_;
  }
  return {};
}

std::byte* LayerBlock::k_ptr() const {
  const auto segments = block_->segments();
  return segments.empty() ? nullptr : segments[0].ptr;
}

std::uint64_t LayerBlock::k_size() const {
  const auto segments = block_->segments();
  return segments.empty() ? 0 : segments[0].len;
}

std::optional<std::byte*> LayerBlock::v_ptr() const {
  const auto segments = block_->segments();
  // A second segment with a null address counts as no V; v_size applies the same test, so the two
  // agree on whether V exists.
  if (segments.size() < 2 || segments[1].ptr == nullptr) return std::nullopt;
  return segments[1].ptr;
}

std::optional<std::uint64_t> LayerBlock::v_size() const {
  const auto segments = block_->segments();
  if (segments.size() < 2 || segments[1].ptr == nullptr) return std::nullopt;
  return segments[1].len;
}

}  // namespace nimbra::core
