// InstanceContext: one registered instance (model replica): its sizes, its
// namespace, its layer-id tables and its GPUs. A slot is one (layer id,
// tensor-parallel rank) pair: slot = layer id x tp_size + tp rank; every block
// the storage engine keeps for the instance has one part per slot.
//
// Shared by the facade's instance map and every operation in progress. The
// id, namespace and sizes never change and are read without a lock; one
// short-held mutex guards the layer tables, the GPU map, the worker-exit
// receivers and the closed flag. Nothing waits on anything while holding it;
// register_new_gpu releases it across the CUDA context creation and the
// worker start and checks again before committing.
//
// Once every slot is registered, the instance also knows its block layout:
// what a save of it keeps per slot (block_layout.h). It is rebuilt with each
// GPU registration and absent while slots are missing, while two stages claim
// one slot, or when two GPUs register one slot with different host sizes.
//
// Closing (the facade's unregistering) makes later registrations fail with
// InstanceMissing and hands out the receivers that report when each GPU's
// worker threads have ended.
//
// Thread safety: all methods may be called concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/src/error/result.h"
#include "common/src/numa/numa_node.h"
#include "common/src/runtime/oneshot.h"
#include "common/src/sync/mutex.h"
#include "core/src/block/block_layout.h"
#include "core/src/cuda/driver_api.h"
#include "core/src/instance/gpu_context.h"
#include "core/src/lib/engine_error.h"
#include "core/src/lib/transfer_mode.h"

namespace nimbra::core {

// The most slots (layers x tensor-parallel ranks) an instance may have.
inline constexpr std::uint64_t kMaxInstanceSlots = std::uint64_t{1} << 20;

// Completes (a value, or closed) once both worker threads of one GPU ended.
using WorkerExitReceiver = common::rt::oneshot::Receiver<bool>;

class InstanceContext {
 public:
  using Status = std::expected<void, EngineError>;

  // "num_layers, tp_size, and world_size must be > 0" when any is 0;
  // "num_layers {} x tp_size {} exceeds the supported {} slots" beyond
  // kMaxInstanceSlots.
  [[nodiscard]] static common::TextResult<std::shared_ptr<InstanceContext>> create(
      std::string instance_id, std::string namespace_, std::uint64_t num_layers, std::uint64_t tp_size,
      std::uint64_t world_size);

  InstanceContext(const InstanceContext&) = delete;
  InstanceContext& operator=(const InstanceContext&) = delete;

  const std::string& instance_id() const { return instance_id_; }
  const std::string& namespace_() const { return ns_; }
  std::uint64_t num_layers() const { return num_layers_; }
  std::uint64_t tp_size() const { return tp_size_; }
  std::uint64_t world_size() const { return world_size_; }
  std::uint64_t total_slots() const { return num_layers_ * tp_size_; }

  std::optional<std::uint64_t> get_layer_id(std::string_view layer_name) const;
  std::optional<std::string> get_layer_name(std::uint64_t layer_id) const;
  // InvalidArgument "layer_id {} out of range ({} layers)" (checked first),
  // "tp_rank {} out of range (tp_size {})".
  [[nodiscard]] std::expected<std::uint64_t, EngineError> get_slot_index(std::uint64_t layer_id,
                                                                         std::uint64_t tp_rank) const;
  GpuContextRef get_gpu(std::int32_t device_id) const;
  // WorkerMissing for an unregistered device; InvalidArgument when the
  // device belongs to another (tp_rank, pp_rank).
  [[nodiscard]] std::expected<GpuContextRef, EngineError> get_gpu_for_save_group(std::int32_t device_id,
                                                                                 std::uint64_t tp_rank,
                                                                                 std::uint64_t pp_rank) const;
  // Known nodes of the group's GPUs, sorted, each once.
  std::vector<common::numa::NumaNode> registered_numa_nodes_for_save_group(std::uint64_t tp_rank,
                                                                           std::uint64_t pp_rank) const;
  [[nodiscard]] std::expected<common::numa::NumaNode, EngineError> validate_save_numa_hint(
      std::uint64_t tp_rank, std::uint64_t pp_rank, common::numa::NumaNode hint) const;
  // Every slot registered by some GPU, and no slot claimed by two pipeline
  // stages.
  [[nodiscard]] Status ensure_all_slots_registered() const NIMBRA_EXCLUDES(mu_);
  // What a save of this instance keeps per slot; null while the instance
  // cannot load (see above).
  BlockLayoutRef block_layout() const NIMBRA_EXCLUDES(mu_);

  struct NewGpu {
    LayerRegistrations registrations;
    std::unordered_map<std::string, std::uint64_t> layer_ids;
    std::uint64_t tp_rank = 0;
    std::uint64_t pp_rank = 0;
    std::int32_t device_id = 0;
    common::numa::NumaNode numa_node;
    TransferMode mode = TransferMode::kDirect;
  };
  // Adds one GPU: validates, retains the primary context, starts the workers
  // and commits. Blocks (thread start, CUDA): never call it on a runtime
  // worker thread.
  [[nodiscard]] Status register_new_gpu(NewGpu gpu, const GpuWorkersFactory& spawn_workers,
                                        const cuda::DriverApi& driver);

  // Marks the instance unregistered and takes the worker-exit receivers of
  // its GPUs (each receiver is handed out once).
  std::vector<WorkerExitReceiver> close();

 private:
  InstanceContext(std::string instance_id, std::string namespace_, std::uint64_t num_layers,
                  std::uint64_t tp_size, std::uint64_t world_size);

  using Assignments = std::vector<std::pair<std::string, std::uint64_t>>;
  Status validate_layer_id_assignments_locked(const Assignments& assignments) const NIMBRA_REQUIRES(mu_);
  void commit_layer_id_assignments_locked(const Assignments& assignments) NIMBRA_REQUIRES(mu_);
  Status ensure_all_slots_registered_locked() const NIMBRA_REQUIRES(mu_);
  BlockLayoutRef build_block_layout_locked() const NIMBRA_REQUIRES(mu_);

  const std::string instance_id_;
  const std::string ns_;
  const std::uint64_t num_layers_;
  const std::uint64_t tp_size_;
  const std::uint64_t world_size_;

  mutable common::Mutex mu_;
  // Guarded by mu_.
  std::vector<std::optional<std::string>> layer_names_by_id_ NIMBRA_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::uint64_t> layer_ids_by_name_ NIMBRA_GUARDED_BY(mu_);
  std::unordered_map<std::int32_t, GpuContextRef> gpus_ NIMBRA_GUARDED_BY(mu_);
  std::vector<WorkerExitReceiver> worker_exits_ NIMBRA_GUARDED_BY(mu_);
  bool closed_ NIMBRA_GUARDED_BY(mu_) = false;
  BlockLayoutRef block_layout_ NIMBRA_GUARDED_BY(mu_);
};

}  // namespace nimbra::core
