/*
 * Moves sealed blocks from a queue of weak references to disk and settles each placement in the
 * ring index. The writer loop hands a forwarder one credit at a time; the forwarder answers with a
 * batch, which is placed and then started write by write. Finished writes come back as events on
 * the same unbounded channel, so one task alone touches the pending and in-flight lists and they
 * need no lock. Writes may finish in a different order from their starts, and the deque puts them
 * back in order before the index hears of them.
 */
#include "core/src/backing/ssd_writer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/src/logging/logging.h"
#include "common/src/runtime/oneshot.h"
#include "common/src/runtime/runtime.h"
#include "core/src/metrics/core_metrics.h"

namespace nimbra::core::backing {

namespace {

constexpr std::string_view kLogTarget = "nimbra_core::backing::ssd_cache";

// One write's state, shared by the caller and the reply callback. Whoever
// lets go last reports the outcome when none was reported yet (a refused or
// dropped request is a failure), then releases the block.
class WriteState {
 public:
  WriteState(WriteInfo task, std::move_only_function<void(WriteOutcome)> done)
      : task_(std::move(task)), done_(std::move(done)), start_(std::chrono::steady_clock::now()) {}
  WriteState(const WriteState&) = delete;
  WriteState& operator=(const WriteState&) = delete;
  ~WriteState() { report(false); }

  const WriteInfo& task() const { return task_; }

  void report(bool success) {
    if (!done_) return;
    auto done = std::move(done_);
    // Cleared before the callback runs, so the destructor's later report(false) finds nothing to
    // call. The explicit null is needed because a moved-from std::move_only_function is left in an
    // unspecified state.
    done_ = nullptr;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    done(WriteOutcome{task_.key, task_.shard, task_.offset, success, seconds, task_.size});
  }

 private:
  WriteInfo task_;
  std::move_only_function<void(WriteOutcome)> done_;
  // Taken when the request is handed over, so the reported seconds include any wait in the
  // engine's queue as well as the write itself.
  std::chrono::steady_clock::time_point start_;
};

// The block's segments in slot order, K before V.
std::vector<iovec> iovecs_of(const SealedBlock& block) {
  std::vector<iovec> out;
  for (const RawBlockRef& slot : block.slots()) {
    if (!slot) continue;
    for (const Segment& segment : slot->segments()) out.push_back(iovec{segment.ptr, segment.len});
  }
  return out;
}

// Merges the forwarder's messages and the write replies into one type, so the loop waits on a
// single receiver. `batch` is filled only for kBatch, `seq` and `outcome` only for kDone.
struct WriterEvent {
  enum class Kind : std::uint8_t { kBatch, kClosed, kDone };
  Kind kind;
  SsdWriteCommand batch;
  std::uint64_t seq = 0;
  std::optional<WriteOutcome> outcome;
};

// Receives one batch per credit, so the write queue is read only while the
// writer has nothing pending (which is what pushes back on ingest_batch).
asio::awaitable<void> forward_batches(common::rt::mpsc::Receiver<SsdWriteCommand> rx,
                                      common::rt::mpsc::Receiver<bool> credits,
                                      common::rt::mpsc::UnboundedSender<WriterEvent> events) {
  for (;;) {
    // The credit comes first: receiving a batch before one was granted would free room in the
    // write queue while writes are still pending.
    const std::optional<bool> credit = co_await credits.recv();
    if (!credit) break;
    std::optional<SsdWriteCommand> batch = co_await rx.recv();
    if (!batch) {
      (void)events.send(WriterEvent{WriterEvent::Kind::kClosed, {}});
      co_return;
    }
    (void)events.send(WriterEvent{WriterEvent::Kind::kBatch, std::move(*batch)});
  }
}

void handle_outcome(const std::weak_ptr<SsdBackingStore>& weak_store, const WriteOutcome& outcome) {
  const auto& metrics = metrics::core_metrics();
  metrics.ssd_write_inflight.add(-1);
  if (auto store = weak_store.lock()) {
    store->with_ring([&](SsdRingBuffer& ring) {
      (void)ring.commit(outcome.key, outcome.shard, outcome.offset, outcome.success);
    });
  }
  if (outcome.success) {
    metrics.ssd_write_bytes.add(outcome.bytes);
    // Guards the division against a zero duration; 8192 bytes in 0.002 seconds record 4096000
    // bytes per second.
    if (outcome.seconds > 0) metrics.ssd_write_throughput.record(static_cast<double>(outcome.bytes) / outcome.seconds);
  } else {
    metrics.ssd_write_failures.add(1);
    NIMBRA_WARN("SSD cache write failed for {:?}", outcome.key);
  }
}

// Places a received batch; the placements join the pending writes.
void receive_batch(const std::weak_ptr<SsdBackingStore>& weak_store, SsdWriteCommand batch,
                   std::deque<WriteInfo>& pending) {
  metrics::core_metrics().ssd_write_queue_pending.add(-static_cast<std::int64_t>(batch.size()));
  std::vector<std::pair<common::BlockKey, SealedBlockRef>> alive;
  alive.reserve(batch.size());
  for (auto& [key, weak] : batch) {
    if (auto block = weak.lock()) alive.emplace_back(std::move(key), std::move(block));
  }
  if (alive.empty()) return;
  auto store = weak_store.lock();
  if (!store) return;
  auto placed = store->with_ring([&](SsdRingBuffer& ring) { return ring.prepare_batch(std::move(alive)); });
  for (WriteInfo& w : placed) pending.push_back(std::move(w));
}

}  // namespace

void start_write(WriteInfo task, const UringIoEngine& io, std::move_only_function<void(WriteOutcome)> done) {
  // What the request needs is copied out before `task` moves into the shared state. A missing
  // block yields no iovecs, which the engine refuses, so it ends as a failure.
  const std::vector<iovec> iovecs = task.block ? iovecs_of(*task.block) : std::vector<iovec>{};
  const std::uint32_t shard = task.shard;
  const std::uint64_t file_offset = task.file_offset;
  auto state = std::make_shared<WriteState>(std::move(task), std::move(done));
  auto submitted = io.writev_at(shard, iovecs, file_offset, [state](IoResult result) {
    state->report(result.has_value() && *result == state->task().size);
  });
  // A refusal: `state` is the last holder and reports the failure.
  (void)submitted;
}

asio::awaitable<WriteOutcome> execute_write(WriteInfo task, std::shared_ptr<UringIoEngine> io) {
  auto [tx, rx] = common::rt::oneshot::channel<WriteOutcome>();
  // Built before `task` is moved away; it is the answer if the channel closes without a value.
  WriteOutcome failed{task.key, task.shard, task.offset, false, 0, task.size};
  start_write(std::move(task), *io, [tx = std::move(tx)](WriteOutcome outcome) mutable {
    (void)std::move(tx).send(std::move(outcome));
  });
  std::optional<WriteOutcome> outcome = co_await rx.recv();
  co_return outcome ? std::move(*outcome) : std::move(failed);
}

asio::awaitable<void> ssd_writer_loop(std::weak_ptr<SsdBackingStore> store,
                                      common::rt::mpsc::Receiver<SsdWriteCommand> rx,
                                      std::shared_ptr<UringIoEngine> io, std::uint32_t write_inflight) {
  // A limit of zero would start nothing and leave the loop waiting forever with writes pending.
  const std::size_t limit = std::max<std::uint32_t>(1, write_inflight);
  auto [event_tx, event_rx] = common::rt::mpsc::unbounded_channel<WriterEvent>();
  auto [credit_tx, credit_rx] = common::rt::mpsc::channel<bool>(1);
  auto forwarder = common::rt::spawn(forward_batches(std::move(rx), std::move(credit_rx), event_tx));

  struct InFlight {
    std::uint64_t seq;
    std::optional<WriteOutcome> outcome;
  };
  std::deque<InFlight> in_flight;  // start order
  std::deque<WriteInfo> pending;
  std::uint64_t next_seq = 0;
  bool credit_out = false;
  bool closed = false;
  const auto& metrics = metrics::core_metrics();

  for (;;) {
    // Only a finished front entry is settled. With a limit of 2, if write 1 finishes before write
    // 0, its outcome waits in the deque and still occupies a place, so write 2 starts only after
    // write 0 is done.
    while (!in_flight.empty() && in_flight.front().outcome) {
      handle_outcome(store, *in_flight.front().outcome);
      in_flight.pop_front();
    }
    while (!pending.empty() && in_flight.size() < limit) {
      const std::uint64_t seq = next_seq++;
      in_flight.push_back(InFlight{seq, std::nullopt});
      metrics.ssd_write_inflight.add(1);
      // A refused request calls this before start_write returns; the event is just queued, and the
      // loop handles it after its next receive.
      start_write(std::move(pending.front()), *io, [events = event_tx, seq](WriteOutcome outcome) {
        (void)events.send(WriterEvent{WriterEvent::Kind::kDone, {}, seq, std::move(outcome)});
      });
      pending.pop_front();
    }
    // Asked for after the starts above, so a batch that fits within the limit lets the next one be
    // fetched while its writes still run. `credit_out` keeps a second credit from being issued
    // before the first is answered.
    if (pending.empty() && !credit_out && !closed) credit_out = credit_tx.try_send(true).has_value();
    if (closed && pending.empty() && in_flight.empty()) break;

    std::optional<WriterEvent> event = co_await event_rx.recv();
    if (!event) break;  // cannot happen: this task holds a sender
    switch (event->kind) {
      case WriterEvent::Kind::kBatch:
        credit_out = false;
        receive_batch(store, std::move(event->batch), pending);
        break;
      case WriterEvent::Kind::kClosed:
        credit_out = false;
        closed = true;
        break;
      case WriterEvent::Kind::kDone:
        if (!in_flight.empty() && event->seq >= in_flight.front().seq) {
          // Numbers in the deque are consecutive, so the distance from the front is the index:
          // with 5 at the front, event 7 fills entry 2.
          in_flight[event->seq - in_flight.front().seq].outcome = std::move(event->outcome);
        }
        break;
    }
  }
  NIMBRA_DEBUG("SSD writer task exiting");
}

namespace {

asio::awaitable<void> writer_then_signal(asio::awaitable<void> writer, std::function<void()> on_exit) {
  co_await std::move(writer);  // its frame, and what it held, are gone once this returns
  // An empty std::function throws when called, hence the test.
  if (on_exit) on_exit();
}

}  // namespace

SsdPipelines writer_pipelines(std::function<void()> on_exit) {
  SsdPipelines pipelines;
  pipelines.start_writer = [on_exit = std::move(on_exit)](std::weak_ptr<SsdBackingStore> store,
                                                          common::rt::mpsc::Receiver<SsdWriteCommand> rx,
                                                          std::shared_ptr<UringIoEngine> io, std::uint32_t inflight) {
    common::rt::spawn(
        writer_then_signal(ssd_writer_loop(std::move(store), std::move(rx), std::move(io), inflight), on_exit))
        .detach();
  };
  return pipelines;
}

}  // namespace nimbra::core::backing
