/*
 * Puts the slots of saved blocks together and publishes each block once it is complete.
 * insert_worker_loop takes commands off the queue in bursts and passes them one by one to a
 * Worker. An insert either seals a block straight from its batch or merges pieces into the map of
 * partial blocks, then publishes what was sealed to the cache first, because the cache's outcomes
 * decide what goes to the SSD writer and the metaserver. A GC command drops partial blocks that
 * are too old and replies with their number. The map is used by this one thread only and so needs
 * no lock.
 */
#include "core/src/storage/write_path/insert_worker.h"

#include <unistd.h>

#include <exception>

#include <fmt/format.h>

#include "common/src/error/fatal.h"
#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"

namespace nimbra::core {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::storage::write_path";

// The gauge takes signed deltas. Clamping at INT64_MAX keeps a huge count from turning negative
// and makes negating the result well defined.
std::int64_t as_delta(std::uint64_t bytes) {
  return bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(bytes);
}

// Writes text and newline in one call, without the logger or stdio buffers. The result is ignored.
void print_stderr(const std::string& text) {
  const std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

class Worker {
 public:
  // metrics_ is initialised from deps_, so deps_ must stay declared before it.
  explicit Worker(InsertDeps deps)
      : deps_(std::move(deps)), metrics_(deps_.metrics ? *deps_.metrics : metrics::core_metrics()) {
    if (!deps_.now) deps_.now = &InflightBlock::Clock::now;
  }

  void handle(InsertWorkerCommand& command) {
    if (auto* insert = std::get_if<InsertCommand>(&command)) {
      handle_insert(std::move(insert->batch));
    } else {
      handle_gc(std::get<GcCommand>(command));
    }
  }

  std::size_t partial_blocks() const { return map_.size(); }

  // Marks the worker busy from now (or idle) for the senders' stall check.
  void set_busy(bool busy) {
    if (!deps_.health) return;
    // The stamp uses deps_.now, so whoever compares it must read the same clock. Only the return
    // to idle is notified, since wait_idle waits for nothing else.
    deps_.health->busy_since_ns.store(
        busy ? std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.now().time_since_epoch()).count()
             : InsertWorkerHealth::kIdle,
        std::memory_order_relaxed);
    if (!busy) deps_.health->busy_since_ns.notify_all();
  }

 private:
  void handle_insert(RawSaveBatch batch) {
    // Times the work for the debug line only; block ages use deps_.now, which can be replaced.
    const auto start = std::chrono::steady_clock::now();
    InsertEntries entries = offload::build_insert_entries(batch);
    write_path::SealedList sealed;
    std::uint64_t added = 0, removed = 0;
    const auto numa = static_cast<std::int32_t>(batch.numa_node.value());
    // Read once, so all blocks started by this batch share one creation time.
    const auto now = deps_.now();

    for (auto& [key, pieces] : entries.entries) {
      // A key with a partial block must go through the map even if this batch brings every slot.
      // Sealing it directly would leave the partial entry behind, and pieces that arrived earlier
      // would no longer win.
      if (!map_.empty() && map_.contains(key)) {
        write_path::insert_partial_slots(map_, key, std::move(pieces), batch.total_slots, batch.numa_node,
                                         batch.namespace_, sealed, added, removed, now);
        continue;
      }
      // For three slots, pieces 0, 1, 2 qualify, while 0, 2, 1 or just 0, 1 go through the map. An
      // empty entry of a batch without slots also passes this test, so the check for empty pieces
      // below sends it on to insert_partial_slots, which reports it.
      bool in_order = pieces.size() == batch.total_slots;
      for (std::size_t j = 0; in_order && j < pieces.size(); ++j) in_order = pieces[j].first == j;
      if (in_order && !pieces.empty()) {
        // Every slot, in slot order, in this one batch: seal without the map.
        std::vector<RawBlockRef> slots;
        slots.reserve(pieces.size());
        for (auto& [slot, piece] : pieces) slots.push_back(std::move(piece));
        // Such a block was never in flight, so `added` and `removed` stay as they are.
        sealed.emplace_back(std::move(key), std::make_shared<const SealedBlock>(
                                                std::vector<std::int32_t>(batch.total_slots, numa), std::move(slots)));
        continue;
      }
      write_path::insert_partial_slots(map_, key, std::move(pieces), batch.total_slots, batch.numa_node,
                                       batch.namespace_, sealed, added, removed, now);
    }

    if (added != 0) metrics_.inflight_bytes.add(as_delta(added));
    if (removed != 0) metrics_.inflight_bytes.add(-as_delta(removed));
    if (!sealed.empty()) publish(batch.namespace_, sealed);
    sealed.clear();  // the worker's own references; a block nobody took is freed here

    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    NIMBRA_DEBUG("insert_worker: batch sealed blocks={} bytes={} ms={:.2f}", entries.block_slots, entries.bytes, ms);
  }

  void publish(const std::string& namespace_, const write_path::SealedList& sealed) {
    // The cache gets copies of the references. `sealed` keeps its own, which the steps below need,
    // and outcomes[i] belongs to sealed[i].
    const std::vector<CacheInsertOutcome> outcomes =
        deps_.cache->batch_insert(std::vector<CacheEntry>(sealed.begin(), sealed.end()));

    if (deps_.ssd) {
      // A refused block is only worth queuing while someone besides this
      // worker still holds it; otherwise its weak reference is already dead.
      std::vector<std::pair<common::BlockKey, SealedBlockWeak>> to_write;
      to_write.reserve(sealed.size());
      for (std::size_t i = 0; i < sealed.size(); ++i) {
        // A count of 1 is the reference in `sealed` itself, which handle_insert clears right after
        // publishing.
        if (outcomes[i] == CacheInsertOutcome::kRejected && sealed[i].second.use_count() <= 1) continue;
        to_write.emplace_back(sealed[i].first, sealed[i].second);
      }
      if (!to_write.empty()) deps_.ssd->ingest_batch(std::move(to_write));
    }
    if (deps_.metaserver) {
      // Only blocks the cache holds are advertised to other servers.
      std::vector<std::vector<std::uint8_t>> hashes;
      hashes.reserve(sealed.size());
      for (std::size_t i = 0; i < sealed.size(); ++i) {
        if (outcomes[i] != CacheInsertOutcome::kRejected) hashes.push_back(sealed[i].first.hash);
      }
      if (!hashes.empty()) deps_.metaserver->try_register_namespace(namespace_, std::move(hashes));
    }
  }

  void handle_gc(GcCommand& gc) {
    const std::size_t before = map_.size();
    const auto now = deps_.now();
    for (auto it = map_.begin(); it != map_.end();) {
      const InflightBlock& block = it->second;
      // A clock reading before the block's creation counts as age zero, not as a negative age.
      const auto age = now > block.created() ? now - block.created() : InflightBlock::Clock::duration::zero();
      // A block exactly max_age old stays.
      if (age <= gc.max_age) {
        ++it;
        continue;
      }
      NIMBRA_WARN("GC: removing stale inflight block: namespace={} hash_len={} filled={} total={} age_secs={}",
                  common::clipped(it->first.namespace_), it->first.hash.size(), block.total_slots() - block.remaining(),
                  block.total_slots(), std::chrono::duration_cast<std::chrono::seconds>(age).count());
      // The footprint must be read before the erase, which destroys the block.
      metrics_.inflight_bytes.add(-as_delta(block.footprint()));
      // erase returns the next entry, which is why the loop header does not advance.
      it = map_.erase(it);
    }
    const std::uint64_t cleaned = before - map_.size();
    if (cleaned != 0) {
      metrics_.inflight_gc_cleaned.add(cleaned);
      NIMBRA_INFO("GC cleaned stale inflight blocks: cleaned={}", cleaned);
    }
    (void)std::move(gc.reply).send(cleaned);  // nobody waiting: dropped
  }

  InsertDeps deps_;
  const metrics::CoreMetrics& metrics_;
  write_path::PartialBlocks map_;
};

}  // namespace

namespace write_path {

void insert_partial_slots(PartialBlocks& map, const common::BlockKey& key, std::vector<SlotPiece> pieces,
                          std::uint64_t total_slots, common::numa::NumaNode numa, std::string_view namespace_,
                          SealedList& sealed, std::uint64_t& added, std::uint64_t& removed,
                          InflightBlock::Clock::time_point now) {
  auto it = map.find(key);
  if (it == map.end()) {
    // Checked only where an entry would be created, so no block without slots enters the map.
    if (total_slots == 0) {
      NIMBRA_ERROR("insert worker: save without slots: key namespace={}", common::clipped(namespace_));
      return;
    }
    it = map.emplace(key, InflightBlock(total_slots, now)).first;
  }
  InflightBlock& block = it->second;
  // The block already in the map stays untouched, and its missing slots can still arrive in later
  // batches.
  if (block.total_slots() != total_slots) {
    NIMBRA_ERROR("insert worker: slot count mismatch: key namespace={} expected={} got={}", common::clipped(namespace_),
                 block.total_slots(), total_slots);
    return;
  }
  const auto numa_number = static_cast<std::int32_t>(numa.value());
  for (auto& [slot, piece] : pieces) {
    // Read before the piece is moved into fill. Only a filled slot adds its size, so a duplicate
    // does not raise the in-flight tally.
    const std::uint64_t size = piece->size();
    const std::uint64_t slot_id = slot;
    switch (block.fill(slot_id, std::move(piece), numa_number)) {
      case InflightBlock::Fill::kFilled:
        added = saturating_add(added, size);
        break;
      case InflightBlock::Fill::kDuplicate:
        break;
      case InflightBlock::Fill::kOutOfRange:
        NIMBRA_ERROR("insert worker: slot index out of range: key namespace={} slot={} total={}",
                     common::clipped(namespace_),
                     slot_id, total_slots);
        break;
    }
    if (block.complete()) break;  // later pieces are dropped
  }
  if (!block.complete()) return;
  // The order matters: `block` and it->first refer into the map, so the footprint is read first,
  // then key and sealed block go to `sealed`, and the entry is erased last.
  removed = saturating_add(removed, block.footprint());
  sealed.emplace_back(it->first, block.seal());
  map.erase(it);
}

void insert_worker_loop(common::rt::mpsc::Receiver<InsertWorkerCommand> receiver, InsertDeps deps) {
  // Destroyed last, once the worker, its deps and the queue are gone.
  struct ExitSignal {
    // Its own copy of the pointer, taken before `deps` is moved into the worker on the way down.
    std::shared_ptr<InsertWorkerHealth> health;
    ~ExitSignal() {
      if (!health) return;
      health->exited.store(true);
      health->exited.notify_all();
    }
  } exit_signal{deps.health};
  Worker worker(std::move(deps));
  // Outside the try: a command of the burst must outlive a fault until the
  // queue is closed, so that nobody sees it answered before later hand-offs
  // fail.
  std::vector<InsertWorkerCommand> burst;
  try {
    while (true) {
      // Cleared before the wait, so that what is left of the last burst is not held while the
      // queue is empty.
      burst.clear();
      // Comes back empty only when all senders are gone and the queue is drained, which is the
      // normal end.
      std::optional<InsertWorkerCommand> first = receiver.recv_blocking();
      if (!first) {
        NIMBRA_INFO("Insert worker shutting down, {} inflight blocks remaining", worker.partial_blocks());
        return;
      }
      burst.push_back(std::move(*first));
      while (auto next = receiver.try_recv()) burst.push_back(std::move(*next));
      for (auto& command : burst) {
        // Stamped anew for each command, so the busy time measures one command and not the whole
        // burst. Idle is set only after the last one.
        worker.set_busy(true);
        worker.handle(command);
      }
      worker.set_busy(false);
    }
  } catch (const common::InternalFault&) {
    // Already printed by internal_fault().
  } catch (const std::exception& e) {
    print_stderr(fmt::format("insert worker stopped: {}", e.what()));
  }
  // Later hand-offs fail instead of vanishing; then the unanswered commands
  // go (a waiting GC sees no answer).
  receiver.close();
  burst.clear();
}

}  // namespace write_path
}  // namespace nimbra::core
