// SsdTierPorts: the SSD backing store seen through the two ports that use it:
// the insert worker's SsdIngest (spilling sealed blocks) and the prefetch
// scheduler's SsdPrefetchStore (reading blocks back). Each call forwards to
// the store unchanged.
//
// Ownership: holds a strong handle on the store, so the insert worker and
// the prefetch scheduler keep the tier alive as long as they hold the ports.
// When the last handle goes the store's queues close and its pipelines end.
//
// Thread safety: as the store's (every method from any thread, never waits).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/src/backing/ssd_backing_store.h"
#include "core/src/storage/prefetch/prefetch_ports.h"
#include "core/src/storage/write_path/ports.h"

namespace nimbra::core {

class SsdTierPorts final : public SsdIngest, public SsdPrefetchStore {
 public:
  explicit SsdTierPorts(std::shared_ptr<const backing::SsdBackingStore> store) : store_(std::move(store)) {}

  void ingest_batch(std::vector<std::pair<common::BlockKey, SealedBlockWeak>> blocks) override;
  std::size_t committed_prefix_len(std::span<const common::BlockKey> keys) override;
  std::pair<std::size_t, common::rt::oneshot::Receiver<FetchedBlocks>> submit_prefix(
      std::vector<common::BlockKey> keys) override;

  const std::shared_ptr<const backing::SsdBackingStore>& store() const { return store_; }

 private:
  const std::shared_ptr<const backing::SsdBackingStore> store_;
};

}  // namespace nimbra::core
