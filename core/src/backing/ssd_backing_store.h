// SsdBackingStore: the facade of the SSD cache tier.
//
// Owns (through its io_uring engine) the cache files, the ring index that
// says which block lies where, and the senders of the two bounded queues
// that feed the write pipeline and the prefetch pipeline, plus the storage
// engine's callback that allocates pinned memory for blocks read back.
//
// Ownership: shared. The storage engine, the insert worker and the prefetch
// scheduler hold strong references; the pipelines get weak ones, so they
// never keep the store alive. When the last strong reference goes, the queue
// senders are dropped: the pipelines see their queues close, finish what they
// accepted and end. The io_uring engine is shared by the store, the pipelines
// and every I/O in flight; it closes the cache files after its last holder is
// gone. The files stay on disk at their full size.
//
// Thread safety: every method may be called from any thread. The index is
// reached only through with_ring(), under the store's mutex, which is held
// for one index call or one short loop of lookups and never across a queue
// send, an allocation or an I/O wait. ingest_batch() and submit_prefix() never
// wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/block/block_key.h"
#include "common/src/error/result.h"
#include "common/src/numa/numa_node.h"
#include "common/src/runtime/mpsc.h"
#include "common/src/runtime/oneshot.h"
#include "common/src/sync/mutex.h"
#include "core/src/backing/ssd_cache_config.h"
#include "core/src/backing/ssd_ring_buffer.h"
#include "core/src/backing/uring_io_engine.h"
#include "core/src/block/sealed_block.h"
#include "core/src/pinned_pool/pinned_allocation.h"

namespace nimbra::core::backing {

// The storage engine's pinned allocation (may evict cached blocks); null
// when no memory can be had, for 0 bytes and once the storage engine is gone.
using AllocateFn =
    std::function<PinnedAllocationRef(std::uint64_t bytes, std::optional<common::numa::NumaNode> node)>;

// One write command: the blocks sealed from one save batch, distinct keys.
using SsdWriteCommand = std::vector<std::pair<common::BlockKey, SealedBlockWeak>>;

// Blocks read back, in completion order.
using PrefetchedBlocks = std::vector<std::pair<common::BlockKey, SealedBlockRef>>;

struct PrefetchRequest {
  common::BlockKey key;
  SsdIndexEntry entry;  // copy of the committed entry when the request was made
};

struct PrefetchBatch {
  std::vector<PrefetchRequest> requests;  // key order
  common::rt::oneshot::Sender<PrefetchedBlocks> reply;
};

class SsdBackingStore;

// How new_ssd starts the two pipelines (a set-up seam: the storage
// engine passes the real pipelines, tests pass their own). Each function
// takes over its queue's receiver and is called once, inside the runtime.
struct SsdPipelines {
  std::function<void(std::weak_ptr<SsdBackingStore>, common::rt::mpsc::Receiver<SsdWriteCommand>,
                     std::shared_ptr<UringIoEngine>, std::uint32_t write_inflight)>
      start_writer;
  std::function<void(std::weak_ptr<SsdBackingStore>, common::rt::mpsc::Receiver<PrefetchBatch>,
                     std::shared_ptr<UringIoEngine>, std::uint32_t prefetch_inflight)>
      start_prefetch;
};

class SsdBackingStore {
 public:
  // Sets up the cache files, the io_uring engine, the queues and the index,
  // then starts the pipelines. Every failure reads
  // "failed to initialise SSD backing store: <cause>".
  [[nodiscard]] static common::TextResult<std::shared_ptr<SsdBackingStore>> new_ssd(
      const SsdCacheConfig& config, AllocateFn allocate, bool numa_aware, const SsdPipelines& pipelines);
  // The same with the real pipelines (the writer task and the prefetch
  // pipeline, ssd_pipelines.h); must run inside the runtime.
  [[nodiscard]] static common::TextResult<std::shared_ptr<SsdBackingStore>> new_ssd(
      const SsdCacheConfig& config, AllocateFn allocate, bool numa_aware);

  SsdBackingStore(const SsdBackingStore&) = delete;
  SsdBackingStore& operator=(const SsdBackingStore&) = delete;

  // Queues sealed blocks for writing; never blocks, never fails. A full or
  // closed queue drops the batch with a warn line and counts it.
  void ingest_batch(SsdWriteCommand batch) const;

  // How many leading keys are readable from SSD now.
  std::size_t committed_prefix_len(std::span<const common::BlockKey> keys) const;

  // Takes the leading readable keys (stopping at the first that is not) and
  // queues one read batch for them without waiting. Returns their count and
  // the receiver of the blocks read; with count 0, or when the queue is full
  // or closed, the receiver already holds an empty list.
  std::pair<std::size_t, common::rt::oneshot::Receiver<PrefetchedBlocks>> submit_prefix(
      std::vector<common::BlockKey> keys) const;

  // submit_prefix, then waits for the blocks (an empty list when the reply
  // channel closes unanswered).
  asio::awaitable<std::pair<std::size_t, PrefetchedBlocks>> prefetch_prefix(
      std::vector<common::BlockKey> keys) const;

  // Runs `fn(SsdRingBuffer&)` under the store's mutex.
  template <class F>
  decltype(auto) with_ring(F&& fn) const {
    common::MutexLock lock(mu_);
    return std::forward<F>(fn)(ring_);
  }

  const std::shared_ptr<UringIoEngine>& io() const { return io_; }
  const AllocateFn& allocate() const { return allocate_; }
  bool numa_aware() const { return numa_aware_; }
  std::size_t file_count() const { return io_->file_count(); }

 private:
  SsdBackingStore(std::shared_ptr<UringIoEngine> io, common::rt::mpsc::Sender<SsdWriteCommand> write_tx,
                  common::rt::mpsc::Sender<PrefetchBatch> prefetch_tx, AllocateFn allocate, SsdRingBuffer ring,
                  bool numa_aware);

  // Constant after construction.
  const std::shared_ptr<UringIoEngine> io_;
  const common::rt::mpsc::Sender<SsdWriteCommand> write_tx_;
  const common::rt::mpsc::Sender<PrefetchBatch> prefetch_tx_;
  const AllocateFn allocate_;
  const bool numa_aware_;

  mutable common::Mutex mu_;
  mutable SsdRingBuffer ring_ NIMBRA_GUARDED_BY(mu_);
};

}  // namespace nimbra::core::backing
