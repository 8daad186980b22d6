// The SSD prefetch pipeline: reads committed blocks back from the cache files
// into fresh pinned memory and rebuilds them as sealed blocks.
//
// submit_prefix queues one PrefetchBatch per call without waiting. Three
// parts do the work, all on the asynchronous runtime:
//  - the dispatcher takes one batch at a time, allocates pinned memory for
//    the whole batch (one allocation per NUMA group, ssd_prefetch_alloc.h),
//    and hands one PrefetchTask per block to the worker through a queue of
//    max(1, prefetch_inflight) tasks, waiting while it is full;
//  - the worker keeps at most max(1, prefetch_inflight) reads in flight on
//    the io_uring engine, handles finished reads before starting new ones,
//    and discards blocks the ring overwrote while they were being read;
//  - each batch's BatchContext answers the requester once its last block has
//    finished, with the blocks read in completion order.
//
// Lifetime: the pipeline holds only a weak reference to the store. When the
// store goes, its queue closes: the dispatcher ends (which closes the task
// queue), the worker finishes the reads it started and ends, and the pipeline
// task ends last. A batch that arrives after the store is gone is dropped
// unanswered (its requester sees the reply channel close). A requester that
// stops waiting does not stop the work; its answer is dropped.
//
// Pinned memory: a task's allocations are released only after the kernel is
// done with them, even when the worker task is aborted mid-read (the I/O
// request holds them until its completion).
//
// Metrics (meter "nimbra-core", no attributes): nimbra_ssd_prefetch_inflight,
// _success, _failures, _bytes, _throughput (bytes/s per block; a read timed
// at zero seconds is not sampled).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/numa/numa_node.h"
#include "common/src/runtime/mpsc.h"
#include "core/src/backing/ssd_backing_store.h"
#include "core/src/backing/ssd_prefetch_batch.h"
#include "core/src/backing/uring_io_engine.h"
#include "core/src/metrics/core_metrics.h"

namespace nimbra::core::backing {

struct PrefetchPipelineOptions {
  // Where the pipeline's instruments record; null: metrics::core_metrics().
  // Must outlive the pipeline.
  const metrics::CoreMetrics* metrics = nullptr;
  // Nodes tried, in order, for slots saved without a node when the pools are
  // per node (see LocalNode); empty: the host's CPU nodes.
  std::vector<common::numa::NumaNode> local_node_candidates;
};

// The pipeline task: starts the dispatcher and the worker, then waits for
// both to end.
asio::awaitable<void> ssd_prefetch_loop(std::weak_ptr<SsdBackingStore> store,
                                        common::rt::mpsc::Receiver<PrefetchBatch> batches,
                                        std::shared_ptr<UringIoEngine> io, std::uint32_t prefetch_inflight,
                                        PrefetchPipelineOptions options = {});

// The dispatcher: allocates each batch and queues its tasks. Ends when the
// batch queue closes, when the store is gone, or when the worker is gone
// (after completing the batch's remaining blocks with nothing).
asio::awaitable<void> ssd_prefetch_dispatcher(std::weak_ptr<SsdBackingStore> store,
                                              common::rt::mpsc::Receiver<PrefetchBatch> batches,
                                              common::rt::mpsc::Sender<PrefetchTask> tasks,
                                              std::vector<common::numa::NumaNode> local_node_candidates = {});

// The worker: runs the reads and completes their blocks. Ends when the task
// queue is closed and no read is in flight.
asio::awaitable<void> ssd_prefetch_worker(std::weak_ptr<SsdBackingStore> store,
                                          common::rt::mpsc::Receiver<PrefetchTask> tasks,
                                          std::shared_ptr<UringIoEngine> io, std::uint32_t prefetch_inflight,
                                          const metrics::CoreMetrics* metrics = nullptr);

// The prefetch side of SsdPipelines: spawns ssd_prefetch_loop on the
// current runtime.
decltype(SsdPipelines::start_prefetch) prefetch_pipeline(PrefetchPipelineOptions options = {});

}  // namespace nimbra::core::backing
