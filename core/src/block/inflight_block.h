// InflightBlock: a block whose slots have not all arrived yet.
//
// Slots arrive in separate save batches in any order. The first piece of a
// slot wins; a later piece for the same slot is dropped. A slot index at or
// above the slot count is refused (never written). When the last slot
// arrives the block is complete and can be sealed once.
//
// Thread safety: none; owned by the insert worker thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/block/raw_block.h"
#include "core/src/block/sealed_block.h"

namespace nimbra::core {

class InflightBlock {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Fill : std::uint8_t {
    kFilled,      // the slot was empty and now holds the piece
    kDuplicate,   // the slot already held a piece; the new one was dropped
    kOutOfRange,  // no such slot; the piece was dropped
  };

  InflightBlock(std::uint64_t total_slots, Clock::time_point created);

  Fill fill(std::uint64_t slot, RawBlockRef piece, std::int32_t numa);

  bool complete() const { return remaining_ == 0; }
  // The sealed block with the slots in slot order. Only for a complete block;
  // leaves this one empty.
  SealedBlockRef seal();

  std::uint64_t total_slots() const { return total_slots_; }
  std::uint64_t remaining() const { return remaining_; }
  std::uint64_t footprint() const { return footprint_; }
  Clock::time_point created() const { return created_; }

 private:
  std::vector<RawBlockRef> slots_;        // null = absent
  std::vector<std::int32_t> slot_numa_;   // -1 until filled
  std::uint64_t remaining_;
  std::uint64_t total_slots_;
  std::uint64_t footprint_ = 0;           // sizes of the slots filled so far, saturating
  Clock::time_point created_;
};

}  // namespace nimbra::core
