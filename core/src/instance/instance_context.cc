/*
 * Keeps the registry of one instance: layer names and ids, registered GPUs, and whether these
 * together cover the slots formed by layer id and tp_rank. Registration validates a batch, starts
 * the GPU's workers without holding mu_, then checks again and commits under it. Each commit
 * rebuilds the block layout, which is null while slots are missing or disagree. Functions ending
 * in _locked expect the caller to hold mu_. close() refuses later registrations and hands over the
 * receivers that report the end of the worker threads.
 */
#include "core/src/instance/instance_context.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/sync/mutex.h"
#include "common/src/text/client_text.h"
#include "core/src/cuda/cuda_error.h"
#include "core/src/offload/host_fit.h"

namespace nimbra::core {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::instance";

using common::numa::NumaNode;

EngineError invalid(std::string text) { return EngineError::invalid_argument(std::move(text)); }

// Counts the worker threads of one GPU down; the last to end reports.
struct WorkerExitLatch {
  explicit WorkerExitLatch(common::rt::oneshot::Sender<bool> tx) : tx(std::move(tx)) {}
  std::atomic<int> remaining{kGpuWorkerThreads};
  common::Mutex mu;
  std::optional<common::rt::oneshot::Sender<bool>> tx NIMBRA_GUARDED_BY(mu);
  void arrive() {
    // fetch_sub returns the value before the decrement: of two threads, the first sees 2 and
    // leaves, the second sees 1 and sends. acq_rel makes the work done by the earlier thread
    // visible to the last one.
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::optional<common::rt::oneshot::Sender<bool>> sender;
    {
      common::MutexLock lock(mu);
      // Taken out under the lock but used after it, so the receiver is not woken while mu is held.
      sender.swap(tx);
    }
    if (sender) (void)std::move(*sender).send(true);
  }
};

}  // namespace

InstanceContext::InstanceContext(std::string instance_id, std::string namespace_, std::uint64_t num_layers,
                                 std::uint64_t tp_size, std::uint64_t world_size)
    : instance_id_(std::move(instance_id)),
      ns_(std::move(namespace_)),
      num_layers_(num_layers),
      tp_size_(tp_size),
      world_size_(world_size),
      layer_names_by_id_(num_layers) {}

common::TextResult<std::shared_ptr<InstanceContext>> InstanceContext::create(std::string instance_id,
                                                                            std::string namespace_,
                                                                            std::uint64_t num_layers,
                                                                            std::uint64_t tp_size,
                                                                            std::uint64_t world_size) {
  // Zero is refused first because the bound below divides by num_layers. Dividing avoids an
  // overflowing product: if the limit were 1000 and num_layers 300, 1000 / 300 = 3, so tp_size 3
  // (900 slots) would pass and 4 (1200) would fail.
  if (num_layers == 0 || tp_size == 0 || world_size == 0) {
    return std::unexpected(std::string("num_layers, tp_size, and world_size must be > 0"));
  }
  // Tables of num_layers and num_layers x tp_size entries are built from
  // these numbers; a client's absurd value must fail here, not exhaust memory.
  if (num_layers > kMaxInstanceSlots || tp_size > kMaxInstanceSlots / num_layers) {
    return std::unexpected(fmt::format("num_layers {} x tp_size {} exceeds the supported {} slots", num_layers,
                                       tp_size, kMaxInstanceSlots));
  }
  return std::shared_ptr<InstanceContext>(new InstanceContext(std::move(instance_id), std::move(namespace_),
                                                              num_layers, tp_size, world_size));
}

std::optional<std::uint64_t> InstanceContext::get_layer_id(std::string_view layer_name) const {
  common::MutexLock lock(mu_);
  const auto it = layer_ids_by_name_.find(std::string(layer_name));
  if (it == layer_ids_by_name_.end()) return std::nullopt;
  return it->second;
}

// An id beyond the table and an id that has no name yet both come back empty.
std::optional<std::string> InstanceContext::get_layer_name(std::uint64_t layer_id) const {
  common::MutexLock lock(mu_);
  if (layer_id >= layer_names_by_id_.size()) return std::nullopt;
  return layer_names_by_id_[layer_id];
}

std::expected<std::uint64_t, EngineError> InstanceContext::get_slot_index(std::uint64_t layer_id,
                                                                          std::uint64_t tp_rank) const {
  if (layer_id >= num_layers_) {
    return std::unexpected(invalid(fmt::format("layer_id {} out of range ({} layers)", layer_id, num_layers_)));
  }
  if (tp_rank >= tp_size_) {
    return std::unexpected(invalid(fmt::format("tp_rank {} out of range (tp_size {})", tp_rank, tp_size_)));
  }
  // Slots are numbered layer by layer: with tp_size 4, layer 2 and rank 3 give 2 * 4 + 3 = 11. The
  // range checks above keep the number unique for each pair.
  return layer_id * tp_size_ + tp_rank;
}

GpuContextRef InstanceContext::get_gpu(std::int32_t device_id) const {
  common::MutexLock lock(mu_);
  const auto it = gpus_.find(device_id);
  return it == gpus_.end() ? nullptr : it->second;
}

std::expected<GpuContextRef, EngineError> InstanceContext::get_gpu_for_save_group(std::int32_t device_id,
                                                                                  std::uint64_t tp_rank,
                                                                                  std::uint64_t pp_rank) const {
  // get_gpu takes and releases mu_ itself. The rank checks need no lock, because a GpuContext does
  // not change and the shared pointer keeps it alive.
  GpuContextRef gpu = get_gpu(device_id);
  if (!gpu) return std::unexpected(EngineError::worker_missing(instance_id_, device_id));
  if (gpu->tp_rank() != tp_rank || gpu->pp_rank() != pp_rank) {
    return std::unexpected(invalid(fmt::format(
        "device_id {} is registered for tp_rank {}, pp_rank {}, but save requested tp_rank {}, pp_rank {}",
        device_id, gpu->tp_rank(), gpu->pp_rank(), tp_rank, pp_rank)));
  }
  return gpu;
}

std::vector<NumaNode> InstanceContext::registered_numa_nodes_for_save_group(std::uint64_t tp_rank,
                                                                            std::uint64_t pp_rank) const {
  std::vector<NumaNode> nodes;
  {
    common::MutexLock lock(mu_);
    for (const auto& [device, gpu] : gpus_) {
      if (gpu->tp_rank() == tp_rank && gpu->pp_rank() == pp_rank && !gpu->numa_node().is_unknown()) {
        nodes.push_back(gpu->numa_node());
      }
    }
  }
  // std::unique removes only adjacent duplicates, hence the sort: nodes 1, 0, 1 become 0, 1, 1 and
  // then 0, 1.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

std::expected<NumaNode, EngineError> InstanceContext::validate_save_numa_hint(std::uint64_t tp_rank,
                                                                              std::uint64_t pp_rank,
                                                                              NumaNode hint) const {
  if (hint.is_unknown()) {
    return std::unexpected(invalid(fmt::format("save NUMA hint must be a valid NUMA node, got {}", hint)));
  }
  // If no GPU of the group has a known node, the list is empty and every hint is refused.
  const std::vector<NumaNode> candidates = registered_numa_nodes_for_save_group(tp_rank, pp_rank);
  if (std::find(candidates.begin(), candidates.end(), hint) == candidates.end()) {
    return std::unexpected(invalid(fmt::format(
        "save NUMA hint {} is not registered for tp_rank {}, pp_rank {}; candidates={}", hint, tp_rank, pp_rank,
        common::numa::debug_string(std::span<const NumaNode>(candidates)))));
  }
  return hint;
}

InstanceContext::Status InstanceContext::ensure_all_slots_registered() const {
  common::MutexLock lock(mu_);
  return ensure_all_slots_registered_locked();
}

BlockLayoutRef InstanceContext::block_layout() const {
  common::MutexLock lock(mu_);
  return block_layout_;
}

// Records an owner per slot while walking the GPUs, stops at the first conflict, and afterwards
// looks for slots without an owner. With 2 layers and tp_size 2, a GPU of rank 0 holding both
// layers owns slots 0 and 2, and one of rank 1 owns 1 and 3.
InstanceContext::Status InstanceContext::ensure_all_slots_registered_locked() const {
  struct Owner {
    std::int32_t device;
    std::uint64_t pp_rank;
  };
  const std::uint64_t total = total_slots();
  std::vector<std::optional<Owner>> owners(total);
  std::uint64_t owned = 0;
  for (const auto& [device, gpu] : gpus_) {
    // A rank beyond tp_size would land in another layer's slots: with tp_size 2, layer 0 and rank
    // 2 give slot 2, which is layer 1, rank 0.
    if (gpu->tp_rank() >= tp_size_) {
      return std::unexpected(invalid(fmt::format("registered gpu device {} has tp_rank {} out of range (tp_size {})",
                                                 device, gpu->tp_rank(), tp_size_)));
    }
    for (const auto& [name, registration] : gpu->registrations()) {
      const auto id = layer_ids_by_name_.find(name);
      if (id == layer_ids_by_name_.end()) {
        return std::unexpected(
            invalid(fmt::format("layer {} registered on device {} without a layer id", common::clipped(name), device)));
      }
      const std::uint64_t slot = id->second * tp_size_ + gpu->tp_rank();
      if (slot >= total) {
        return std::unexpected(invalid(fmt::format("slot_id {} out of range (total_slots {})", slot, total)));
      }
      std::optional<Owner>& owner = owners[slot];
      if (owner) {
        if (owner->pp_rank != gpu->pp_rank()) {
          return std::unexpected(invalid(fmt::format(
              "slot {} claimed by different pipeline stages: device={} pp_rank={}; device={} pp_rank={} "
              "tp_rank={} layer={}",
              slot, owner->device, owner->pp_rank, device, gpu->pp_rank(), gpu->tp_rank(), common::clipped(name))));
        }
        // Another GPU of the same stage may hold the same slot. The first owner stays and the slot
        // is not counted twice, so owned equals the number of filled entries.
        continue;
      }
      owner = Owner{device, gpu->pp_rank()};
      ++owned;
    }
  }
  if (owned < total) {
    const auto first_missing = static_cast<std::uint64_t>(
        std::find_if(owners.begin(), owners.end(), [](const auto& o) { return !o.has_value(); }) - owners.begin());
    return std::unexpected(invalid(fmt::format(
        "instance {} has incomplete KV registration: registered_slots={} expected_slots={} first_missing_slot={}",
        common::clipped(instance_id_), owned, total, first_missing)));
  }
  return {};
}

BlockLayoutRef InstanceContext::build_block_layout_locked() const {
  // The error is dropped on purpose of the return type: an instance is incomplete until its last
  // GPU registers, and a null layout expresses that.
  if (!ensure_all_slots_registered_locked()) return nullptr;
  // Every slot has an owner now, and every registered layer a layer id.
  std::vector<std::optional<SlotShape>> shapes(total_slots());
  for (const auto& [device, gpu] : gpus_) {
    for (const auto& [name, registration] : gpu->registrations()) {
      const std::uint64_t slot = layer_ids_by_name_.at(name) * tp_size_ + gpu->tp_rank();
      const SlotShape shape = offload::stored_slot_shape(registration);
      // The layout has room for one shape per slot, so GPUs sharing a slot must agree. A mismatch
      // gives up the whole layout, not just that slot.
      if (shapes[slot] && *shapes[slot] != shape) {
        NIMBRA_WARN("Instance {}: slot {} is registered with two host layouts ({}+{} and {}+{} bytes); its blocks "
                    "are not fetched from other servers",
                    common::clipped(instance_id_), slot, shapes[slot]->k_bytes, shapes[slot]->v_bytes, shape.k_bytes,
                    shape.v_bytes);
        return nullptr;
      }
      shapes[slot] = shape;
    }
  }
  auto layout = std::make_shared<BlockLayout>();
  layout->slots.reserve(shapes.size());
  // Each entry holds a value because the check at the top found an owner for every slot. Position
  // in the vector is the slot number.
  for (const std::optional<SlotShape>& shape : shapes) layout->slots.push_back(*shape);
  return layout;
}

// Checks both directions to keep names and ids one to one. With layer a registered as 0, a batch
// entry a:1 or b:0 is refused, while a:0 passes, so several GPUs can register the same layer. Ids
// must already be below num_layers_, since they index the name table directly.
InstanceContext::Status InstanceContext::validate_layer_id_assignments_locked(const Assignments& assignments) const {
  for (const auto& [name, id] : assignments) {
    if (const auto it = layer_ids_by_name_.find(name); it != layer_ids_by_name_.end() && it->second != id) {
      return std::unexpected(invalid(
          fmt::format("layer {} already registered with id {}, got {}", common::clipped(name), it->second, id)));
    }
    if (const std::optional<std::string>& existing = layer_names_by_id_[id]; existing && *existing != name) {
      return std::unexpected(invalid(fmt::format("layer id {} already registered for {}, got {}", id,
                                                 common::clipped(*existing), common::clipped(name))));
    }
  }
  return {};
}

// Call only after validation has succeeded under the same lock; otherwise an overwritten entry
// could leave the two maps contradicting each other. Writing a known pair again changes nothing.
void InstanceContext::commit_layer_id_assignments_locked(const Assignments& assignments) {
  for (const auto& [name, id] : assignments) {
    layer_names_by_id_[id] = name;
    layer_ids_by_name_[name] = id;
  }
}

// The registry is changed only in the last locked block, after the final check that can return an
// error. Before that, an early return releases the context and the pool through their owners.
InstanceContext::Status InstanceContext::register_new_gpu(NewGpu gpu, const GpuWorkersFactory& spawn_workers,
                                                          const cuda::DriverApi& driver) {
  if (gpu.tp_rank >= tp_size_) {
    return std::unexpected(invalid(fmt::format("tp_rank {} out of range (tp_size {})", gpu.tp_rank, tp_size_)));
  }
  // Equal counts, together with the lookup of each name below, prove that both maps have the same
  // keys, so a surplus layer id is caught too.
  if (gpu.layer_ids.size() != gpu.registrations.size()) {
    return std::unexpected(invalid(fmt::format("layer id count {} does not match layer cache count {}",
                                               gpu.layer_ids.size(), gpu.registrations.size())));
  }
  Assignments assignments;
  assignments.reserve(gpu.registrations.size());
  std::unordered_map<std::uint64_t, std::string> names_by_id;
  for (const auto& [name, registration] : gpu.registrations) {
    const auto id = gpu.layer_ids.find(name);
    if (id == gpu.layer_ids.end()) {
      return std::unexpected(invalid(fmt::format("missing layer id for {}", common::clipped(name))));
    }
    if (id->second >= num_layers_) {
      return std::unexpected(invalid(
          fmt::format("layer {} id {} out of range (num_layers {})", common::clipped(name), id->second, num_layers_)));
    }
    // Compares the batch with itself, which the locked validation does not do. try_emplace keeps
    // the first name, so x:3 followed by y:3 reports id 3 with both names.
    const auto [seen, fresh] = names_by_id.try_emplace(id->second, name);
    if (!fresh) {
      return std::unexpected(invalid(fmt::format("layer id {} appears more than once in registration batch: {}, {}",
                                                 id->second, common::clipped(seen->second), common::clipped(name))));
    }
    assignments.emplace_back(name, id->second);
  }

  {
    // A first pass that lets a hopeless request fail before a context is retained and threads are
    // started. Its answer is provisional, as mu_ is released again.
    common::MutexLock lock(mu_);
    if (closed_) return std::unexpected(EngineError::instance_missing(instance_id_));
    if (gpus_.contains(gpu.device_id)) {
      return std::unexpected(invalid(fmt::format("GPU context for device {} already exists", gpu.device_id)));
    }
    if (auto valid = validate_layer_id_assignments_locked(assignments); !valid) return valid;
  }

  if (gpu.device_id < 0) {
    return std::unexpected(invalid(fmt::format("device_id {} must be >= 0", gpu.device_id)));
  }

  // Slow part, without the mutex: other registrations, saves and loads of the
  // instance go on meanwhile.
  auto context = gpu_worker::retain_primary_context(driver, gpu.device_id);
  if (!context) {
    return std::unexpected(EngineError::cuda_init(cuda::DriverError::from(driver, context.error()).debug_text()));
  }
  auto [exit_tx, exit_rx] = common::rt::oneshot::channel<bool>();
  // Copies of the hook share this latch, so exit_rx hears once per pool and not once per thread.
  auto latch = std::make_shared<WorkerExitLatch>(std::move(exit_tx));
  auto pool = spawn_workers(gpu.device_id, gpu.numa_node, gpu.mode, [latch] { latch->arrive(); });
  if (!pool) return std::unexpected(std::move(pool).error());  // the context is released here
  // Declared outside the locked block below, so if a check there fails, the pool and context are
  // dropped after mu_ has been released. The registrations are moved away here, but assignments
  // has its own copies of the names.
  auto context_ref = std::make_shared<const GpuContext>(std::move(gpu.registrations), std::move(*context),
                                                        std::move(*pool), gpu.tp_rank, gpu.pp_rank, gpu.device_id,
                                                        gpu.numa_node);

  {
    common::MutexLock lock(mu_);
    // The state may have changed while mu_ was free: two calls for device 0 can both pass the
    // first check, and the one that gets here second must fail.
    if (closed_) return std::unexpected(EngineError::instance_missing(instance_id_));
    if (gpus_.contains(gpu.device_id)) {
      return std::unexpected(invalid(fmt::format("GPU context for device {} already exists", gpu.device_id)));
    }
    if (auto valid = validate_layer_id_assignments_locked(assignments); !valid) return valid;
    commit_layer_id_assignments_locked(assignments);
    gpus_.emplace(gpu.device_id, std::move(context_ref));
    // Stored under the same lock that tested closed_, so close() either makes this registration
    // fail or returns its receiver.
    worker_exits_.push_back(std::move(exit_rx));
    // Has to follow the emplace, since the new GPU may be the one that completes the slots.
    block_layout_ = build_block_layout_locked();
  }
  NIMBRA_INFO("Initialized GPU context: device_id={}, numa_node={}", gpu.device_id, gpu.numa_node);
  return {};
}

// Setting the flag and taking the receivers under one lock leaves no gap for a registration whose
// workers nobody could wait for. gpus_ is left alone, so registered contexts can still be looked
// up and their pools are not stopped here. A second call returns an empty vector.
std::vector<WorkerExitReceiver> InstanceContext::close() {
  common::MutexLock lock(mu_);
  closed_ = true;
  return std::move(worker_exits_);
}

}  // namespace nimbra::core
