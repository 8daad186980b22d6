/*
 * Passes the calls of the insert worker and the prefetch scheduler on to one shared store, moving
 * the key and block lists so they are not copied here.
 */
#include "core/src/storage/ssd_tier_ports.h"

namespace nimbra::core {

void SsdTierPorts::ingest_batch(std::vector<std::pair<common::BlockKey, SealedBlockWeak>> blocks) {
  store_->ingest_batch(std::move(blocks));
}

std::size_t SsdTierPorts::committed_prefix_len(std::span<const common::BlockKey> keys) {
  return store_->committed_prefix_len(keys);
}

std::pair<std::size_t, common::rt::oneshot::Receiver<FetchedBlocks>> SsdTierPorts::submit_prefix(
    std::vector<common::BlockKey> keys) {
  return store_->submit_prefix(std::move(keys));
}

}  // namespace nimbra::core
