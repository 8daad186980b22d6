/*
 * Turns batches of SSD read requests into blocks for the requester. The dispatcher allocates
 * memory for a whole batch and sends one task per block into a bounded queue; the worker starts
 * the reads, checks each result against the ring and reports it to the context shared by the
 * batch. When all read slots are taken, the queue fills and the dispatcher waits, which limits
 * both memory and I/O. Shutdown follows the same path: a closed batch queue ends the dispatcher,
 * which closes the task queue, and the worker ends after its last read.
 */
#include "core/src/backing/ssd_prefetch.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "common/src/logging/logging.h"
#include "common/src/runtime/runtime.h"
#include "common/src/runtime/semaphore.h"
#include "core/src/backing/ssd_prefetch_alloc.h"
#include "core/src/backing/ssd_prefetch_read.h"

namespace nimbra::core::backing {

namespace {

constexpr std::string_view kLogTarget = "nimbra_core::backing::ssd_cache";
namespace rt = common::rt;

// A null pointer selects core_metrics(). Any other object must outlive the worker, which keeps a
// reference to it.
const metrics::CoreMetrics& metrics_or_global(const metrics::CoreMetrics* metrics) {
  return metrics != nullptr ? *metrics : metrics::core_metrics();
}

// What wakes the worker. A task comes with the permit that admitted it; the
// permit travels with its read and is given back once the read's outcome has
// been handled, so at most `limit` reads are in flight.
struct WorkerEvent {
  enum class Kind : std::uint8_t { kTask, kClosed, kDone };

  static WorkerEvent task_arrived(PrefetchTask task, rt::Permit permit) {
    WorkerEvent e(Kind::kTask);
    e.task.emplace(std::move(task));
    e.permit = std::move(permit);
    return e;
  }
  static WorkerEvent queue_closed() { return WorkerEvent(Kind::kClosed); }
  static WorkerEvent read_done(PrefetchOutcome outcome, rt::Permit permit) {
    WorkerEvent e(Kind::kDone);
    e.outcome.emplace(std::move(outcome));
    e.permit = std::move(permit);
    return e;
  }

  Kind kind;
  // `kind` decides which field is set: `task` for kTask, `outcome` for kDone, neither for kClosed.
  // ReadRunner::run dereferences them on the strength of `kind` alone.
  std::optional<PrefetchTask> task;
  std::optional<PrefetchOutcome> outcome;
  rt::Permit permit;

 private:
  explicit WorkerEvent(Kind k) : kind(k) {}
};

// Takes a task from the queue only with a free read slot, so the bounded
// task queue keeps the dispatcher waiting while the worker is saturated.
asio::awaitable<void> forward_tasks(rt::mpsc::Receiver<PrefetchTask> tasks, std::shared_ptr<rt::Semaphore> slots,
                                    rt::mpsc::UnboundedSender<WorkerEvent> events) {
  for (;;) {
    // The slot has to come first. Taking a task without one would free a place in the bounded
    // queue and let the dispatcher run further ahead of the reads.
    rt::Permit permit = co_await slots->acquire(1);
    std::optional<PrefetchTask> task = co_await tasks.recv();
    // queue_closed is the last event sent from here, after each task that was taken. The permit in
    // hand is given back on return.
    if (!task) {
      (void)events.send(WorkerEvent::queue_closed());
      co_return;
    }
    (void)events.send(WorkerEvent::task_arrived(std::move(*task), std::move(permit)));
  }
}

void handle_outcome(const std::weak_ptr<SsdBackingStore>& weak_store, PrefetchOutcome outcome,
                    const metrics::CoreMetrics& metrics) {
  // Balances the increment in ReadRunner::start. It stands before the early returns so that failed
  // reads are taken off as well.
  metrics.ssd_prefetch_inflight.add(-1);
  bool current = false;
  // The ring may have reused the slot during the read, and the bytes would then belong to another
  // block. Only a check after the read covers that time. If the store is gone, `current` stays
  // false and the block is discarded.
  if (auto store = weak_store.lock()) {
    const SsdIndexEntry& entry = outcome.request.entry;
    current = store->with_ring([&](SsdRingBuffer& ring) { return ring.is_current(entry.shard, entry.offset); });
  }
  // Moves the key out of the request, so it may run only once per outcome. A null block is an
  // answer too: the batch still has to hear about a failed read.
  const auto complete = [&outcome](SealedBlockRef block) {
    if (outcome.ctx) outcome.ctx->complete_one(std::move(outcome.request.key), std::move(block));
  };
  if (!outcome.block) {
    metrics.ssd_prefetch_failures.add(1);
    complete(nullptr);
    return;
  }
  if (!current) {
    NIMBRA_WARN("SSD prefetch: data overwritten during read, discarding");
    metrics.ssd_prefetch_failures.add(1);
    // Lets go of the block before the answer is sent, so this task no longer holds its memory when
    // the requester reacts.
    outcome.block.reset();
    complete(nullptr);
    return;
  }
  metrics.ssd_prefetch_success.add(1);
  metrics.ssd_prefetch_bytes.add(outcome.bytes);
  // Without a measured time the division would be by zero, so no throughput is recorded.
  if (outcome.seconds > 0) {
    metrics.ssd_prefetch_throughput.record(static_cast<double>(outcome.bytes) / outcome.seconds);
  }
  complete(std::move(outcome.block));
}

// Aborts a helper task when its owner ends, however it ends.
class AbortOnExit {
 public:
  // Only a reference to the handle is kept, so the handle must be declared before this object and
  // outlive it.
  explicit AbortOnExit(const rt::JoinHandle<void>& handle) : handle_(handle) {}
  ~AbortOnExit() { handle_.abort(); }
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;

 private:
  const rt::JoinHandle<void>& handle_;
};

// The worker's state: the reads in flight and the events not yet handled.
class ReadRunner {
 public:
  ReadRunner(std::weak_ptr<SsdBackingStore> store, std::shared_ptr<UringIoEngine> io,
             const metrics::CoreMetrics& metrics, rt::mpsc::UnboundedSender<WorkerEvent> events)
      : store_(std::move(store)), io_(std::move(io)), metrics_(metrics), events_(std::move(events)) {}

  // The task queue is closed and every read has been handled.
  bool done() const { return closed_ && in_flight_ == 0; }

  // `event` and whatever else is queued already.
  void take(std::optional<WorkerEvent> event, rt::mpsc::Receiver<WorkerEvent>& queue) {
    // Draining the queue without waiting lets run() see the finished reads that are already there
    // before it starts new ones.
    if (event) ready_.push_back(std::move(*event));
    for (auto more = queue.try_recv(); more; more = queue.try_recv()) ready_.push_back(std::move(*more));
  }

  // Handles the finished reads taken so far, then starts the new ones.
  void run() {
    // The first pass handles finished reads only, so their blocks are delivered and their slots
    // freed before the second pass starts more work.
    for (WorkerEvent& event : ready_) {
      if (event.kind != WorkerEvent::Kind::kDone) continue;
      handle_outcome(store_, std::move(*event.outcome), metrics_);
      event.permit = rt::Permit();  // the read slot is free again
      --in_flight_;
    }
    for (WorkerEvent& event : ready_) {
      // Reads may still be running at this point; done() also waits for `in_flight_` to reach 0.
      if (event.kind == WorkerEvent::Kind::kClosed) closed_ = true;
      if (event.kind == WorkerEvent::Kind::kTask) start(std::move(*event.task), std::move(event.permit));
    }
    ready_.clear();
  }

 private:
  void start(PrefetchTask task, rt::Permit permit) {
    ++in_flight_;
    metrics_.ssd_prefetch_inflight.add(1);
    // The callback owns a sender and the permit and only posts an event. It touches no member, so
    // `in_flight_` changes only within run().
    start_prefetch(std::move(task), *io_,
                   [events = events_, permit = std::move(permit)](PrefetchOutcome outcome) mutable {
                     (void)events.send(WorkerEvent::read_done(std::move(outcome), std::move(permit)));
                   });
  }

  const std::weak_ptr<SsdBackingStore> store_;
  const std::shared_ptr<UringIoEngine> io_;
  const metrics::CoreMetrics& metrics_;
  const rt::mpsc::UnboundedSender<WorkerEvent> events_;
  std::vector<WorkerEvent> ready_;
  std::size_t in_flight_ = 0;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> ssd_prefetch_dispatcher(std::weak_ptr<SsdBackingStore> weak_store,
                                              rt::mpsc::Receiver<PrefetchBatch> batches,
                                              rt::mpsc::Sender<PrefetchTask> tasks,
                                              std::vector<common::numa::NumaNode> local_node_candidates) {
  LocalNode local(std::move(local_node_candidates));
  for (;;) {
    std::optional<PrefetchBatch> batch = co_await batches.recv();
    // Leaving the loop ends the coroutine and drops `tasks`, which closes the task queue for the
    // worker.
    if (!batch) break;
    std::vector<PrefetchRequest>& requests = batch->requests;
    if (requests.empty()) {
      (void)std::move(batch->reply).send(PrefetchedBlocks{});
      continue;
    }
    std::optional<std::vector<std::vector<SlotAlloc>>> allocs;
    {
      // The strong reference lasts only for the allocation. Held across the waits below, it would
      // keep the store alive, and with it the sender whose end closes `batches`.
      const std::shared_ptr<SsdBackingStore> store = weak_store.lock();
      if (!store) break;  // the batch is dropped unanswered
      allocs = allocate_batch(store->allocate(), store->numa_aware(), requests, local);
    }
    // Without memory the batch gets an empty answer, and the loop goes on to the next one.
    if (!allocs) {
      (void)std::move(batch->reply).send(PrefetchedBlocks{});
      continue;
    }

    // The context is told how many answers to expect, so each request must lead to one
    // complete_one, including those that are never read.
    const std::shared_ptr<BatchContext> ctx = BatchContext::create(requests.size(), std::move(batch->reply));
    bool worker_gone = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      PrefetchTask task(std::move(requests[i]), std::move((*allocs)[i]), ctx);
      // Waits while the task queue is full, so a busy worker also delays the allocation for later
      // batches.
      auto sent = co_await tasks.send(std::move(task));
      if (sent) continue;
      NIMBRA_DEBUG("SSD prefetch dispatcher: worker channel closed");
      // The memory goes back before the requester hears of it.
      common::BlockKey key = std::move(sent.error().value.request.key);
      // The refused task comes back inside the error and still owns its memory, which is why the
      // key is moved out first. `allocs` holds the memory of the requests not yet sent.
      sent = {};
      allocs.reset();
      ctx->complete_one(std::move(key), nullptr);
      // If sending fails at i = 1 of 4 requests, request 1 is answered above and requests 2 and 3
      // here.
      for (std::size_t j = i + 1; j < requests.size(); ++j) ctx->complete_one(std::move(requests[j].key), nullptr);
      worker_gone = true;
      break;
    }
    if (worker_gone) co_return;
  }
  NIMBRA_DEBUG("SSD prefetch dispatcher exiting");
}

asio::awaitable<void> ssd_prefetch_worker(std::weak_ptr<SsdBackingStore> store,
                                          rt::mpsc::Receiver<PrefetchTask> tasks,
                                          std::shared_ptr<UringIoEngine> io, std::uint32_t prefetch_inflight,
                                          const metrics::CoreMetrics* metrics) {
  // Zero must become 1, since a semaphore without slots would let no read start.
  const std::size_t limit = std::max<std::uint32_t>(1, prefetch_inflight);
  auto [event_tx, event_rx] = rt::mpsc::unbounded_channel<WorkerEvent>();
  const rt::JoinHandle<void> forwarder =
      rt::spawn(forward_tasks(std::move(tasks), std::make_shared<rt::Semaphore>(limit), event_tx));
  // Ending for any reason closes the task queue, which the dispatcher sees.
  const AbortOnExit stop_forwarder(forwarder);
  // The forwarder got its own copy of `event_tx` above, so the original can be moved in here. The
  // runner copies it into the callback of each read.
  ReadRunner runner(std::move(store), std::move(io), metrics_or_global(metrics), std::move(event_tx));
  while (!runner.done()) {
    std::optional<WorkerEvent> event = co_await event_rx.recv();
    runner.take(std::move(event), event_rx);
    runner.run();
  }
  NIMBRA_DEBUG("SSD prefetch worker exiting");
}

asio::awaitable<void> ssd_prefetch_loop(std::weak_ptr<SsdBackingStore> store,
                                        rt::mpsc::Receiver<PrefetchBatch> batches,
                                        std::shared_ptr<UringIoEngine> io, std::uint32_t prefetch_inflight,
                                        PrefetchPipelineOptions options) {
  const std::size_t limit = std::max<std::uint32_t>(1, prefetch_inflight);
  // The queue comes on top of the read slots: with a limit of 16, up to 16 tasks wait here while
  // 16 others hold slots.
  auto [task_tx, task_rx] = rt::mpsc::channel<PrefetchTask>(limit);
  // `task_tx` is moved, not copied. A sender left in this coroutine would keep the task queue open
  // after the dispatcher has ended, and the join of the worker would not return.
  const rt::JoinHandle<void> dispatcher = rt::spawn(
      ssd_prefetch_dispatcher(store, std::move(batches), std::move(task_tx), std::move(options.local_node_candidates)));
  const rt::JoinHandle<void> worker =
      rt::spawn(ssd_prefetch_worker(store, std::move(task_rx), std::move(io), prefetch_inflight, options.metrics));
  // An abnormal end of either changes nothing here.
  (void)co_await dispatcher.join();
  (void)co_await worker.join();
  NIMBRA_DEBUG("SSD prefetch pipeline exiting");
}

decltype(SsdPipelines::start_prefetch) prefetch_pipeline(PrefetchPipelineOptions options) {
  return [options = std::move(options)](std::weak_ptr<SsdBackingStore> store, rt::mpsc::Receiver<PrefetchBatch> rx,
                                        std::shared_ptr<UringIoEngine> io, std::uint32_t inflight) {
    // `options` is copied for each start, so the returned function can be called again. The loop
    // is detached and ends through its queues, not through a handle.
    rt::spawn(ssd_prefetch_loop(std::move(store), std::move(rx), std::move(io), inflight, options)).detach();
  };
}

}  // namespace nimbra::core::backing
