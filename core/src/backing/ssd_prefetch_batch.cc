/*
 * Counts a batch's blocks down to a single answer, and sorts its slots into allocation groups.
 * Each finished block passes through complete_one, which stores it, lowers the shared count and,
 * on the last one, moves the results out and sends them. Grouping is a separate step without
 * shared state that runs before any pinned memory is allocated.
 */
#include "common/src/sync/mutex.h"
#include "core/src/backing/ssd_prefetch_batch.h"

#include <utility>

namespace nimbra::core::backing {

std::shared_ptr<BatchContext> BatchContext::create(std::size_t count,
                                                   common::rt::oneshot::Sender<PrefetchedBlocks> reply) {
  return std::make_shared<BatchContext>(count, std::move(reply));
}

BatchContext::BatchContext(std::size_t count, common::rt::oneshot::Sender<PrefetchedBlocks> reply)
    : reply_(std::move(reply)), remaining_(count) {
  results_.reserve(count);
}

void BatchContext::complete_one(common::BlockKey key, SealedBlockRef block) {
  if (remaining_.load(std::memory_order_acquire) == 0) return;  // beyond the batch's count
  if (block) {
    common::MutexLock lock(results_mu_);
    results_.emplace_back(std::move(key), std::move(block));
  }
  // The result is pushed before the decrement, so the call that takes the
  // count to zero finds every result of the batch in place.
  std::size_t left = remaining_.load(std::memory_order_acquire);
  // A plain fetch_sub could wrap below zero on a surplus call; the loop stops at zero instead. A
  // failed exchange reloads left before the next try.
  do {
    if (left == 0) return;
  } while (!remaining_.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel));
  // left is the count before this call's decrement: in a batch of 3 the calls see 3, 2 and 1, and
  // the one that sees 1 answers.
  if (left != 1) return;

  std::optional<common::rt::oneshot::Sender<PrefetchedBlocks>> reply;
  {
    common::MutexLock lock(reply_mu_);
    reply.swap(reply_);
  }
  PrefetchedBlocks results;
  {
    common::MutexLock lock(results_mu_);
    results.swap(results_);
  }
  // Both locks are released by now, so the send runs under neither.
  if (reply) (void)std::move(*reply).send(std::move(results));
}

std::vector<NumaGroup> group_slots_by_numa(bool numa_aware, std::span<const PrefetchRequest> requests) {
  std::vector<NumaGroup> groups;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const auto& slots = requests[r].entry.slots;
    for (std::size_t s = 0; s < slots.size(); ++s) {
      std::optional<common::numa::NumaNode> node;
      if (numa_aware && slots[s].numa >= 0) node = common::numa::NumaNode(static_cast<std::uint32_t>(slots[s].numa));
      NumaGroup* group = nullptr;
      for (NumaGroup& g : groups) {
        if (g.node == node) {
          group = &g;
          break;
        }
      }
      // The pointer is used only for this slot, as adding a group later may move the others.
      if (group == nullptr) group = &groups.emplace_back(NumaGroup{node, {}});
      group->slots.push_back(NumaGroup::Slot{r, s, slots[s].total_size});
    }
  }
  return groups;
}

}  // namespace nimbra::core::backing
