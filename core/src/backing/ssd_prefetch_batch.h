// The units of work of the SSD prefetch pipeline.
//
// A PrefetchBatch (one submit_prefix call) becomes one PrefetchTask per
// block. Its slots are grouped by the NUMA node they were saved on, each
// group gets one pinned allocation, and each slot a SlotAlloc: its bytes go
// to the allocation's host base + offset. All tasks of a batch share one
// BatchContext, which collects the blocks read and answers the requester
// once every block has finished, read or not.
//
// Thread safety: BatchContext may be completed from any thread (the pipeline
// completes it from its worker only); its two mutexes are held for one push
// or one take. The other types are plain values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/src/block/block_key.h"
#include "common/src/numa/numa_node.h"
#include "common/src/runtime/oneshot.h"
#include "common/src/sync/mutex.h"
#include "core/src/backing/ssd_backing_store.h"
#include "core/src/block/sealed_block.h"
#include "core/src/pinned_pool/pinned_allocation.h"

namespace nimbra::core::backing {

class BatchContext {
 public:
  // BatchContext::new: room for `count` results, `count` blocks to go.
  static std::shared_ptr<BatchContext> create(std::size_t count,
                                              common::rt::oneshot::Sender<PrefetchedBlocks> reply);

  BatchContext(std::size_t count, common::rt::oneshot::Sender<PrefetchedBlocks> reply);
  BatchContext(const BatchContext&) = delete;
  BatchContext& operator=(const BatchContext&) = delete;

  // One block has finished: `block` is the block read, or null when it could
  // not be. The call that finishes the last block sends the results, in
  // completion order, to the requester (dropped if it stopped waiting).
  // Calls beyond the batch's count do nothing.
  void complete_one(common::BlockKey key, SealedBlockRef block);

  std::size_t remaining() const { return remaining_.load(std::memory_order_acquire); }

 private:
  common::Mutex results_mu_;
  PrefetchedBlocks results_ NIMBRA_GUARDED_BY(results_mu_);
  common::Mutex reply_mu_;
  std::optional<common::rt::oneshot::Sender<PrefetchedBlocks>> reply_ NIMBRA_GUARDED_BY(reply_mu_);
  std::atomic<std::size_t> remaining_;
};

// Where one slot of a block is read to.
struct SlotAlloc {
  PinnedAllocationRef allocation;
  std::uint64_t offset = 0;
};

// One block to read: its request, one SlotAlloc per slot (slot order), and
// its batch.
struct PrefetchTask {
  PrefetchTask() = default;
  PrefetchTask(PrefetchRequest request, std::vector<SlotAlloc> slot_allocs, std::shared_ptr<BatchContext> ctx)
      : request(std::move(request)), slot_allocs(std::move(slot_allocs)), ctx(std::move(ctx)) {}

  PrefetchRequest request;
  std::vector<SlotAlloc> slot_allocs;
  std::shared_ptr<BatchContext> ctx;
};

// The slots of a batch that share one allocation.
struct NumaGroup {
  struct Slot {
    std::size_t request = 0;  // index into the batch's requests
    std::size_t slot = 0;     // index into that request's slots
    std::uint64_t size = 0;   // the slot's total size
    friend bool operator==(const Slot&, const Slot&) = default;
  };
  std::optional<common::numa::NumaNode> node;  // none: no node recorded (or pools are not per node)
  std::vector<Slot> slots;                     // request order, then slot order
};

// Groups every slot of `requests` by its node: NumaNode(slot.numa) when
// `numa_aware` and the slot recorded a node, otherwise no node. Groups come
// in the order their first slot appears.
std::vector<NumaGroup> group_slots_by_numa(bool numa_aware, std::span<const PrefetchRequest> requests);

}  // namespace nimbra::core::backing
