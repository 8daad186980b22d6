// The jobs of a GPU's worker threads, and how a load reports its end.
//
// LoadTask: the blocks of one Load request, per layer, with a copy of each
// layer's registration taken when the task was built. Its LoadBlocks hold
// shared handles on the RawBlocks, so the pinned memory being read stays
// alive until the load thread drops the task, after signalling completion.
//
// SaveTask: the blocks of one save, per layer, as plain pinned addresses; the
// save path keeps those buffers reserved until the reply arrives.
//
// LoadCompletion: either the name of the client's shared-memory load-state
// record (the load path's form) or a one-shot reply channel (in-process
// callers). signal() consumes it. A completion dropped unsignalled writes
// nothing (its channel's receiver sees "closed").
//
// Thread safety: tasks are moved between threads, never shared.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "common/src/runtime/oneshot.h"
#include "core/src/block/raw_block.h"
#include "core/src/lib/engine_error.h"
#include "core/src/lib/kv_cache_registration.h"

namespace nimbra::core {

// The result of one load or save task.
using GpuTaskResult = std::expected<void, EngineError>;

struct LoadBlock {
  RawBlockRef block;              // this layer's slot of a sealed block; at least one segment
  std::uint64_t gpu_block_id = 0;  // destination block in the registered layer
};

struct LayerLoadData {
  std::string layer_name;
  std::vector<LoadBlock> blocks;
  KVCacheRegistration registration;
};

struct SaveBlock {
  std::uint64_t k_host_ptr = 0;
  std::uint64_t k_device_ptr = 0;
  std::uint64_t gpu_block_id = 0;
  std::uint64_t v_host_ptr = 0;    // 0: V follows K in the same buffer
  std::uint64_t v_device_ptr = 0;  // used only when v_host_ptr is not 0
};

struct SaveLayerData {
  std::string layer_name;
  std::vector<SaveBlock> blocks;
  KVCacheRegistration registration;
};

class LoadCompletion {
 public:
  using Reply = common::rt::oneshot::Sender<GpuTaskResult>;

  static LoadCompletion shared_memory(std::string record_name) {
    return LoadCompletion(std::move(record_name));
  }
  static LoadCompletion channel(Reply reply) { return LoadCompletion(std::move(reply)); }

  // Shared-memory form: attaches the record afresh, stores 1 for success or
  // -1 for an error, and detaches. A record that cannot be attached or
  // written is only logged at error level (the client's record keeps its
  // value). Channel form: sends the result; a receiver that is gone is
  // ignored.
  void signal(const GpuTaskResult& result) &&;

  // The record's name in the shared-memory form, else null.
  const std::string* record_name() const { return std::get_if<std::string>(&target_); }

 private:
  explicit LoadCompletion(std::string name) : target_(std::move(name)) {}
  explicit LoadCompletion(Reply reply) : target_(std::move(reply)) {}

  std::variant<std::string, Reply> target_;
};

struct LoadTask {
  std::vector<LayerLoadData> layers;
  LoadCompletion completion;
};

struct SaveTask {
  std::vector<SaveLayerData> layers;
  common::rt::oneshot::Sender<GpuTaskResult> reply;
};

}  // namespace nimbra::core
