// The SSD write pipeline: spills sealed blocks from pinned memory to the
// cache files.
//
// The insert worker hands blocks over with SsdBackingStore::ingest_batch as
// weak references (the write queue keeps no pinned memory alive). One writer
// task receives a batch only when no write is pending, turns the weak
// references into strong ones (blocks the cache already dropped are skipped),
// places them in the ring index, and writes each block with one vectored
// direct-I/O write, at most max(1, write_inflight) at a time. Outcomes are
// handled strictly in start order: each commits its placement in the index
// (so the block becomes readable), or on failure removes it. A block's strong
// reference is held until the kernel is done with its bytes.
//
// When the store is gone the writer drops the batches still queued, still
// performs the writes it had placed (without commits), and ends once the
// queue is closed and nothing is in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/src/block/block_key.h"
#include "common/src/runtime/mpsc.h"
#include "core/src/backing/ssd_backing_store.h"
#include "core/src/backing/ssd_ring_buffer.h"
#include "core/src/backing/uring_io_engine.h"

namespace nimbra::core::backing {

struct WriteOutcome {
  common::BlockKey key;
  std::uint32_t shard = 0;
  std::uint64_t offset = 0;  // the placement written (logical offset)
  bool success = false;
  double seconds = 0;
  std::uint64_t bytes = 0;  // the block's footprint
};

// Starts the write of `task`'s block at its file offset. `done` is called
// exactly once with the outcome: on a ring thread after the kernel finished,
// or on the calling thread when the engine refuses the request. A byte count
// other than the block's size is a failure.
void start_write(WriteInfo task, const UringIoEngine& io, std::move_only_function<void(WriteOutcome)> done);

// The same, awaited.
asio::awaitable<WriteOutcome> execute_write(WriteInfo task, std::shared_ptr<UringIoEngine> io);

// The writer task body.
asio::awaitable<void> ssd_writer_loop(std::weak_ptr<SsdBackingStore> store,
                                      common::rt::mpsc::Receiver<SsdWriteCommand> rx,
                                      std::shared_ptr<UringIoEngine> io, std::uint32_t write_inflight);

// Pipelines for new_ssd that spawn the writer task (detached) on the current
// runtime; the task calls `on_exit` (when given) once it has ended and let go
// of everything it held (tests wait on it). The prefetch side is left empty
// here (its queue then stays unread).
SsdPipelines writer_pipelines(std::function<void()> on_exit = {});

}  // namespace nimbra::core::backing
