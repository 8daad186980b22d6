// AllocationCallback: the shared callable through which the SSD tier and the
// remote-fetch store obtain pinned memory: (size in bytes, optional NUMA
// node) -> shared allocation or null.
//
// It holds only a weak reference to the storage engine: null for 0 bytes,
// null while the engine is still being built and once it is gone; otherwise
// StorageEngine::allocate, so these allocations evict cached blocks like the
// save path's. Copies share one reference cell, which the engine fills once
// its construction has succeeded.
//
// Thread safety: may be called from any thread, concurrently with the cell
// being filled (a short mutex guards the weak reference).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/src/numa/numa_node.h"
#include "common/src/sync/mutex.h"
#include "core/src/pinned_pool/pinned_allocation.h"

namespace nimbra::core {

class StorageEngine;

class AllocationCallback {
 public:
  AllocationCallback() : cell_(std::make_shared<Cell>()) {}

  PinnedAllocationRef operator()(std::uint64_t size, std::optional<common::numa::NumaNode> node) const;

 private:
  friend class StorageEngine;
  // Makes every copy reach `engine` (once its construction has succeeded).
  void bind(const std::shared_ptr<const StorageEngine>& engine) const;

  struct Cell {
    common::Mutex mu;
    std::weak_ptr<const StorageEngine> engine NIMBRA_GUARDED_BY(mu);
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace nimbra::core
