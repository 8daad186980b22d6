// The load path: maps the blocks of consumed query leases to the caller's
// slot and queues one copy task on the GPU's load worker. The client learns
// the outcome from its shared-memory load-state record.
//
// A load is decided whole before any lease use is taken: the request, every
// lease and every leased block are checked first, and a refused load leaves
// every lease as it was, so each rank's own load still finds its use. A
// leased block is copied only when it is of the caller's layout
// (load_layout.h).
#include <algorithm>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"
#include "core/src/lease/query_lease_manager.h"
#include "core/src/offload/host_fit.h"
#include "core/src/offload/load_layout.h"
#include "core/src/offload/nimbo_engine.h"
#include "core/src/sync_state/load_state.h"

namespace nimbra::core {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core";

using Status = NimboEngine::Status;

}  // namespace

Status NimboEngine::batch_load_kv_blocks_multi_layer(std::string_view instance_id, std::uint64_t tp_rank,
                                                     std::int32_t device_id, std::string_view load_state_shm,
                                                     std::vector<std::string> layer_names,
                                                     std::vector<LeaseLoad> loads) {
  auto record = sync_state::LoadState::attach(load_state_shm);
  if (!record) {
    return std::unexpected(EngineError::storage(fmt::format("LoadState: {}", record.error().display_text())));
  }
  Status result = load_inner(instance_id, tp_rank, device_id, layer_names, std::move(loads),
                             LoadCompletion::shared_memory(std::string(load_state_shm)));
  if (!result) {
    NIMBRA_ERROR("batch_load_kv_blocks_multi_layer pre-submit error: {:?}", result.error());
    if (common::TextStatus stored = record->store(sync_state::kLoadStateFailed); !stored) {
      NIMBRA_ERROR("Failed to mark load-state record {} as failed: {}", common::clipped(load_state_shm),
                   stored.error());
    }
  }
  return result;
}

Status NimboEngine::load_inner(std::string_view instance_id, std::uint64_t tp_rank, std::int32_t device_id,
                               std::span<const std::string> layer_names, std::vector<LeaseLoad> loads,
                               LoadCompletion completion) {
  NIMBRA_ASSIGN_OR_RETURN(const std::shared_ptr<InstanceContext> instance, get_instance(instance_id));
  NIMBRA_RETURN_IF_ERROR(instance->ensure_all_slots_registered());
  const GpuContextRef gpu = instance->get_gpu(device_id);
  if (!gpu) return std::unexpected(EngineError::worker_missing(std::string(instance_id), device_id));
  // What the request alone decides comes first. Its rank picks each block's
  // slot, which is copied into this device's tensors: it must be in range
  // and the rank the device registered with, as for a save.
  if (tp_rank >= instance->tp_size()) {
    return std::unexpected(EngineError::invalid_argument(
        fmt::format("tp_rank {} out of range (tp_size {})", tp_rank, instance->tp_size())));
  }
  if (gpu->tp_rank() != tp_rank) {
    return std::unexpected(EngineError::invalid_argument(
        fmt::format("device_id {} is registered for tp_rank {}, but load requested tp_rank {}", device_id,
                    gpu->tp_rank(), tp_rank)));
  }

  struct Layer {
    const std::string* name;
    KVCacheRegistration registration;
    std::uint64_t slot;
  };
  std::vector<Layer> resolved;
  resolved.reserve(layer_names.size());
  for (const std::string& name : layer_names) {
    const std::optional<std::uint64_t> layer_id = instance->get_layer_id(name);
    if (!layer_id) {
      return std::unexpected(EngineError::invalid_argument(
          fmt::format("layer {} unknown for instance {}", common::clipped(name), common::clipped(instance_id))));
    }
    std::optional<KVCacheRegistration> registration = gpu->get_registration(name);
    if (!registration) {
      return std::unexpected(EngineError::invalid_argument(
          fmt::format("layer {} not registered on device {}", common::clipped(name), device_id)));
    }
    NIMBRA_ASSIGN_OR_RETURN(const std::uint64_t slot, instance->get_slot_index(*layer_id, tp_rank));
    resolved.push_back(Layer{&name, std::move(*registration), slot});
  }

  // Every destination must be a block of each layer loaded.
  for (const LeaseLoad& load : loads) {
    for (const std::int32_t id : load.block_ids) {
      if (id < 0) continue;
      for (const Layer& layer : resolved) {
        if (static_cast<std::uint64_t>(id) >= layer.registration.num_blocks) {
          return std::unexpected(EngineError::invalid_argument(fmt::format(
              "layer {}: block {} out of range (num_blocks {})", common::clipped(*layer.name), id,
              layer.registration.num_blocks)));
        }
      }
    }
  }

  // Then the leases, as a use of each would find them: a lease that is
  // unknown, expired or another instance's, or whose block count is not the
  // destinations', fails here. Their uses are taken only once the blocks
  // have passed as well.
  std::vector<QueryLeaseId> ids;
  std::vector<std::int32_t> destinations;
  std::vector<SealedBlockRef> blocks;
  ids.reserve(loads.size());
  for (const LeaseLoad& load : loads) {
    common::TextResult<std::vector<SealedBlockRef>> leased = leases_->peek(instance_id, load.lease);
    if (!leased) return std::unexpected(EngineError::storage(std::move(leased).error()));
    if (leased->size() != load.block_ids.size()) {
      return std::unexpected(EngineError::invalid_argument(
          fmt::format("query lease block count {} does not match destination block count {}", leased->size(),
                      load.block_ids.size())));
    }
    ids.push_back(load.lease);
    destinations.insert(destinations.end(), load.block_ids.begin(), load.block_ids.end());
    blocks.insert(blocks.end(), std::make_move_iterator(leased->begin()), std::make_move_iterator(leased->end()));
  }

  const std::size_t count = destinations.size();  // == blocks.size()
  if (!resolved.empty()) {
    // What a save of this instance keeps per slot; without a layout (one slot
    // registered with two host sizes) at least the slots loaded here.
    std::vector<std::optional<SlotShape>> expected(instance->total_slots());
    if (const BlockLayoutRef layout = instance->block_layout(); layout && layout->slots.size() == expected.size()) {
      std::copy(layout->slots.begin(), layout->slots.end(), expected.begin());
    } else {
      for (const Layer& layer : resolved) expected[layer.slot] = offload::stored_slot_shape(layer.registration);
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (destinations[k] < 0) continue;
      std::optional<offload::BlockMismatch> mismatch = offload::leased_block_mismatch(*blocks[k], expected);
      if (!mismatch) continue;
      // Name the layer of the slot that differs (the first layer asked when
      // the slot count does).
      std::string layer = common::clip(*resolved.front().name);
      if (mismatch->slot) {
        const std::uint64_t layer_id = *mismatch->slot / instance->tp_size();
        layer = fmt::format("{} (tp_rank {})",
                            common::clip(instance->get_layer_name(layer_id).value_or(fmt::format("#{}", layer_id))),
                            *mismatch->slot % instance->tp_size());
      }
      return std::unexpected(EngineError::invalid_argument(fmt::format(
          "layer {}: leased block {} for GPU block {} is not of this instance's layout: {}; it was saved by "
          "another model or tensor-parallel layout under namespace {}",
          layer, k, destinations[k], mismatch->reason, common::clipped(instance->namespace_()))));
    }
  }

  std::vector<LayerLoadData> layers;
  for (Layer& resolved_layer : resolved) {
    const std::string& name = *resolved_layer.name;
    const std::uint64_t slot = resolved_layer.slot;
    LayerLoadData layer{name, {}, std::move(resolved_layer.registration)};
    for (std::size_t k = 0; k < count; ++k) {
      const std::int32_t id = destinations[k];
      if (id < 0) continue;
      const RawBlockRef& part = blocks[k]->slots()[slot];
      const auto gpu_block = static_cast<std::uint64_t>(id);
      if (common::TextStatus fits = offload::check_load_slot_fits(*part, layer.registration, name, gpu_block);
          !fits) {
        return std::unexpected(EngineError::invalid_argument(std::move(fits).error()));
      }
      layer.blocks.push_back(LoadBlock{part, gpu_block});
    }
    if (!layer.blocks.empty()) layers.push_back(std::move(layer));
  }

  // Only now are the uses taken, all in one step; a concurrent load may have
  // taken a last one since the look above, and then none is.
  if (common::TextStatus consumed = leases_->consume_all(instance_id, ids); !consumed) {
    return std::unexpected(EngineError::storage(std::move(consumed).error()));
  }

  if (layers.empty()) {
    NIMBRA_DEBUG("No blocks to load, completing immediately");
    std::move(completion).signal(GpuTaskResult{});
    return {};
  }
  LoadTask task{std::move(layers), std::move(completion)};
  return gpu->workers().submit_load(std::move(task));
}

}  // namespace nimbra::core
