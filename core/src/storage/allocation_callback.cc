/*
 * Turns the weak engine reference into an owning one for the length of a single allocation.
 */
#include "core/src/storage/allocation_callback.h"

#include "common/src/sync/mutex.h"
#include "core/src/storage/storage_engine.h"

namespace nimbra::core {

PinnedAllocationRef AllocationCallback::operator()(std::uint64_t size,
                                                   std::optional<common::numa::NumaNode> node) const {
  if (size == 0) return nullptr;
  std::shared_ptr<const StorageEngine> engine;
  {
    // The lock covers only the upgrade; allocate runs outside it, while the local pointer keeps
    // the engine alive until it returns.
    common::MutexLock lock(cell_->mu);
    engine = cell_->engine.lock();
  }
  if (!engine) return nullptr;
  return engine->allocate(size, node);
}

void AllocationCallback::bind(const std::shared_ptr<const StorageEngine>& engine) const {
  common::MutexLock lock(cell_->mu);
  cell_->engine = engine;
}

}  // namespace nimbra::core
