// What the "cuda-registry" thread is asked to do, and what it answers.
//
// Every command carries the sending half of its own one-shot reply channel;
// the thread answers each command exactly once (an answer whose receiver has
// gone is dropped). Counts are numbers of layer tensors released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/src/runtime/oneshot.h"

namespace nimbra::server::registry {

// What a registration reports per layer.
struct TensorMetadata {
  std::uint64_t device_address = 0;   // the tensor's data_ptr()
  std::uint64_t size_bytes = 0;       // its whole storage: untyped_storage().nbytes()
  std::int32_t device_index = 0;      // the tensor's device index
  std::uint64_t storage_address = 0;  // untyped_storage().data_ptr()

  // The bytes that may be copied from device_address on: up to the end of
  // the storage. Less than size_bytes for a view that starts inside its
  // storage; the registry refuses tensors whose data lies outside it.
  std::uint64_t usable_bytes() const { return storage_address + size_bytes - device_address; }

  friend bool operator==(const TensorMetadata&, const TensorMetadata&) = default;
};

// (layer name, pickled IPC handle wrapper) in request order.
using LayerHandle = std::pair<std::string, std::string>;

using RegisterReply = std::expected<std::vector<TensorMetadata>, std::string>;

struct RegisterLayers {
  std::string key;
  std::int32_t device = 0;
  std::vector<LayerHandle> layers;
  common::rt::oneshot::Sender<RegisterReply> reply;
};

struct DropInstance {
  std::string instance_id;
  common::rt::oneshot::Sender<std::size_t> reply;
};

struct DropContext {
  std::string key;
  common::rt::oneshot::Sender<std::size_t> reply;
};

struct Clear {
  common::rt::oneshot::Sender<std::size_t> reply;
};

using RegistryCommand = std::variant<RegisterLayers, DropInstance, DropContext, Clear>;

}  // namespace nimbra::server::registry
