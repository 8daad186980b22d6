// Whether a leased block is of the loader's layout.
//
// A namespace names a model and its tensor-parallel layout, but nothing
// stops two instances of different shapes from sharing one: a prefix query
// then finds blocks that another layout saved. Copying such a block would
// fill the loader's GPU blocks with parts of other slots (a smaller segment
// takes the first bytes of a larger one) and report success, so a load takes
// a block only when its slot count and every slot's K and V sizes are what a
// save of the loader keeps, in either SSD padding form (block_layout.h): the
// same rule a block fetched from a peer meets.
//
// Blocks of the same sizes from another model or layout cannot be told
// apart here; that is what the namespace is for.
//
// Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/src/block/block_layout.h"
#include "core/src/block/raw_block.h"
#include "core/src/block/sealed_block.h"

namespace nimbra::core::offload {

struct BlockMismatch {
  std::optional<std::uint64_t> slot;  // the first slot that differs; none: the slot count does
  std::string reason;                 // e.g. "K of 2048 bytes where 4096 are expected"
};

// Why `block` is not of the loader's layout: `expected` holds one entry per
// slot of the loader's instance (none: that slot is not checked); nothing
// when the block is.
std::optional<BlockMismatch> leased_block_mismatch(const SealedBlock& block,
                                                   std::span<const std::optional<SlotShape>> expected);

}  // namespace nimbra::core::offload
