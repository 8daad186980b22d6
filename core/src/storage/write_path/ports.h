// What the insert worker publishes to besides the block cache: the SSD writer
// and the MetaServer registration. Both calls must never block (a full or
// closed queue on their side drops the work with that service's own log line
// and counter), so a slow SSD or MetaServer never stalls sealing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/src/block/block_key.h"
#include "core/src/block/sealed_block.h"

namespace nimbra::core {

class SsdIngest {
 public:
  virtual ~SsdIngest() = default;
  // Queues sealed blocks for writing. Weak references: a block that is gone
  // by the time the writer reaches it is not written.
  virtual void ingest_batch(std::vector<std::pair<common::BlockKey, SealedBlockWeak>> blocks) = 0;
};

class HashRegistrar {
 public:
  virtual ~HashRegistrar() = default;
  // Queues the hashes of one namespace for registration at the MetaServer.
  virtual void try_register_namespace(std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes) = 0;
};

}  // namespace nimbra::core
