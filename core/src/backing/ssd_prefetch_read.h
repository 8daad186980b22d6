// One block read of the SSD prefetch pipeline.
//
// start_prefetch reads a committed block with one vectored direct-I/O read,
// straight into its slots' pinned regions (no copy), and rebuilds it as a
// SealedBlock over those regions with the slot shapes it was saved with.
// Exactly `entry.size` bytes must arrive; a refused, failed, short or dropped
// read yields no block (with a warn line naming the cause).
//
// Ownership: the task's allocation handles stay with the request until the
// kernel is done with the memory (the outcome is reported only then), even
// when whoever started the read has stopped waiting. They then move into the
// rebuilt block, or are released when there is none.
//
// Thread safety: `done` is called exactly once, on a ring thread after the
// kernel completed the read (or dropped the request), or on the calling
// thread when the engine refuses it. It must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/src/backing/ssd_prefetch_batch.h"
#include "core/src/backing/uring_io_engine.h"

namespace nimbra::core::backing {

struct PrefetchOutcome {
  PrefetchRequest request;
  std::shared_ptr<BatchContext> ctx;
  SealedBlockRef block;      // null: the block could not be read
  double seconds = 0;        // from the start of the read to its end
  std::uint64_t bytes = 0;   // the entry's size
};

void start_prefetch(PrefetchTask task, const UringIoEngine& io, std::move_only_function<void(PrefetchOutcome)> done);

// The same, awaited.
asio::awaitable<PrefetchOutcome> execute_prefetch(PrefetchTask task, std::shared_ptr<UringIoEngine> io);

}  // namespace nimbra::core::backing
