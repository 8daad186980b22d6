// The insert worker: the one place where the slots of a block are put
// together.
//
// It keeps every block whose slots have not all arrived as an InflightBlock,
// seals a block when its last slot arrives and publishes the sealed blocks of
// each batch: into the block cache (one lock for the whole batch), then to
// the SSD writer and the MetaServer registration (never blocking). Blocks the
// cache's admission refused are not registered at the MetaServer (the server
// would advertise blocks it does not hold) and go to the SSD writer only while
// someone else still holds them. On request it drops partial blocks older
// than an age.
//
// insert_worker_loop is the body of the thread "nimbra-insert" (see
// WritePipeline); it runs until every sender of its queue is gone, handling
// commands strictly in arrival order, a burst at a time. The partial-block
// map belongs to it alone. A broken invariant (internal fault) ends the loop;
// the queue's receiving end goes with it, so later hand-offs fail visibly.
//
// Log target: nimbra_core::storage::write_path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/src/block/block_key.h"
#include "common/src/runtime/mpsc.h"
#include "common/src/runtime/oneshot.h"
#include "core/src/block/inflight_block.h"
#include "core/src/cache/read_cache.h"
#include "core/src/lib/save_batch.h"
#include "core/src/metrics/core_metrics.h"
#include "core/src/storage/write_path/ports.h"

namespace nimbra::core {

struct InsertCommand {
  RawSaveBatch batch;
};
struct GcCommand {
  std::chrono::nanoseconds max_age;
  common::rt::oneshot::Sender<std::uint64_t> reply;
};
using InsertWorkerCommand = std::variant<InsertCommand, GcCommand>;

// Shared between the worker and its senders: since when (clock ticks of
// InsertDeps::now, in nanoseconds) the worker has been busy with its current
// command; kIdle while it waits for work. Both fields can be waited on
// (std::atomic::wait): the worker notifies every return to kIdle, and sets
// `exited` as its very last act, once it has let go of everything it held.
struct InsertWorkerHealth {
  static constexpr std::int64_t kIdle = INT64_MIN;
  std::atomic<std::int64_t> busy_since_ns{kIdle};
  std::atomic<bool> exited{false};

  // Blocks until the worker is idle (it may have work again right after).
  void wait_idle() const {
    for (std::int64_t v = busy_since_ns.load(); v != kIdle; v = busy_since_ns.load()) busy_since_ns.wait(v);
  }
  // Blocks until the worker has ended.
  void wait_exited() const { exited.wait(false); }
};

// What the worker publishes to; the thread keeps it for its whole life.
struct InsertDeps {
  std::shared_ptr<ReadCache> cache;
  std::shared_ptr<SsdIngest> ssd;              // optional
  std::shared_ptr<HashRegistrar> metaserver;   // optional
  const metrics::CoreMetrics* metrics = nullptr;  // null: metrics::core_metrics()
  std::function<InflightBlock::Clock::time_point()> now;  // null: steady_clock::now
  std::shared_ptr<InsertWorkerHealth> health;             // optional
};

namespace write_path {

using PartialBlocks = std::unordered_map<common::BlockKey, InflightBlock>;
using SealedList = std::vector<std::pair<common::BlockKey, SealedBlockRef>>;

// The thread body: returns when every sender is gone and the queue is
// drained, or when an internal fault ends it (after printing the fault).
void insert_worker_loop(common::rt::mpsc::Receiver<InsertWorkerCommand> receiver, InsertDeps deps);

// Merges the pieces of one block into the partial-block map; appends the
// block to `sealed` when its last slot arrives. The first piece of a slot
// wins; a piece whose slot is not below the block's slot count is dropped with
// an error line; a batch slot count that differs from the block's drops the
// whole entry with an error line. `added` and `removed` are the batch's
// in-flight byte tallies (saturating).
void insert_partial_slots(PartialBlocks& map, const common::BlockKey& key, std::vector<SlotPiece> pieces,
                          std::uint64_t total_slots, common::numa::NumaNode numa, std::string_view namespace_,
                          SealedList& sealed, std::uint64_t& added, std::uint64_t& removed,
                          InflightBlock::Clock::time_point now);

}  // namespace write_path
}  // namespace nimbra::core
