// The save path: copies KV blocks of one GPU into pinned host memory and hands
// the filled buffers, keyed by block hash, to the insert worker.
//
// Once the copy job is built, the rest (queueing it on the save worker,
// waiting for the reply, the metrics and the hand-over) runs as a task of its
// own that owns the pinned buffers. The caller awaits that task; when the
// caller is cancelled (the RPC went away), the task still runs to its end, so
// the buffers stay reserved until the worker has finished writing them.
#include <chrono>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/runtime/runtime.h"
#include "common/src/text/client_text.h"
#include "core/src/lease/query_lease_manager.h"
#include "core/src/offload/host_fit.h"
#include "core/src/offload/nimbo_engine.h"
#include "core/src/storage/block_hash_set.h"

// g++ 12 pairs asio's coroutine-frame operator delete with the aligned_alloc
// inside its inlined operator new and warns; the two do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nimbra::core {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::offload";

using Clock = std::chrono::steady_clock;
using common::numa::NumaNode;
using Status = NimboEngine::Status;

// One layer of the request while the save runs.
struct LayerContext {
  std::string layer_name;
  std::vector<std::pair<std::uint64_t, BlockHash>> blocks;  // (GPU block id, hash), request order
  // One entry per block with blockwise allocation, otherwise a single entry shared by all blocks
  // of the layer.
  std::vector<LayerAlloc> allocs;
  KVCacheRegistration registration;
  std::uint64_t slot_id = 0;
  std::uint64_t host_block_bytes = 0;
};

// Everything the copy and the hand-over need; owned by the task that waits
// for the worker.
struct SaveJob {
  GpuContextRef gpu;
  std::shared_ptr<StorageEngine> storage;
  std::vector<LayerContext> layers;
  // These descriptions hold bare addresses into the buffers that `layers` owns, so `layers` must
  // stay in place until the worker has replied.
  std::vector<SaveLayerData> copies;
  std::string namespace_;
  std::uint64_t total_slots = 0;
  NumaNode numa;
  // For the metrics and the completion line.
  Clock::time_point start;
  std::string instance_id;
  std::uint64_t tp_rank = 0;
  std::uint64_t pp_rank = 0;
  // Number of layers in the request, counted before those with nothing to save are dropped; the
  // completion line prints it beside the number really saved.
  std::size_t request_layers = 0;
  std::uint64_t blocks_saved = 0;
  std::uint64_t bytes = 0;
};

// Takes the job by value so that the coroutine frame owns it. Only the copy descriptions move to
// the worker; the buffers stay in `job.layers` until the copy has succeeded and then move into the
// insert batch.
asio::awaitable<Status> copy_and_hand_over(SaveJob job) {
  GpuTaskResult copied = co_await job.gpu->workers().batch_save(std::move(job.copies));
  // A failed copy leaves before the metrics and the hand-over, so half-written buffers never reach
  // the insert worker; they are dropped with the job.
  if (!copied) co_return std::unexpected(std::move(copied).error());

  // Measured from the start of the request, so validation, the cache lookup, allocation and the
  // wait for the worker are all included.
  const double seconds = std::chrono::duration<double>(Clock::now() - job.start).count();
  job.storage->metrics().save_bytes.add(job.bytes);
  job.storage->metrics().save_duration.record(seconds);
  NIMBRA_DEBUG(
      "save_batch completed: instance_id={} tp_rank={} pp_rank={} device_id={} layers={} layers_saved={} "
      "blocks_saved={} bytes={} numa={} total_ms={:.2}",
      common::clipped(job.instance_id), job.tp_rank, job.pp_rank, job.gpu->device_id(), job.request_layers,
      job.layers.size(), job.blocks_saved, job.bytes, job.numa, seconds * 1000);

  RawSaveBatch batch;
  batch.namespace_ = std::move(job.namespace_);
  batch.total_slots = job.total_slots;
  batch.numa_node = job.numa;
  batch.layers.reserve(job.layers.size());
  for (LayerContext& layer : job.layers) {
    RawSaveLayer saved;
    saved.allocs = std::move(layer.allocs);
    saved.hashes.reserve(layer.blocks.size());
    // The hashes keep the order of `blocks`, the same order in which allocate_layer placed the
    // blocks in the buffers. The i-th hash therefore names the i-th block; reordering one side
    // alone would file data under the wrong key.
    for (auto& [id, hash] : layer.blocks) saved.hashes.push_back(std::move(hash));
    saved.slot_id = layer.slot_id;
    saved.block_size = layer.host_block_bytes;
    batch.layers.push_back(std::move(saved));
  }
  // A batch the insert worker cannot take is lost: the client must know.
  common::TextStatus sent = job.storage->send_raw_insert(std::move(batch));
  if (!sent) co_return std::unexpected(EngineError::storage(std::move(sent).error()));
  co_return Status{};
}

// True when both layers carry the same hashes in the same order.
bool same_hashes(const LayerContext& a, const LayerContext& b) {
  // GPU block ids are left out of the comparison: two layers may use different blocks, and only
  // the hashes decide what is already cached.
  if (a.blocks.size() != b.blocks.size()) return false;
  for (std::size_t i = 0; i < a.blocks.size(); ++i) {
    if (a.blocks[i].second != b.blocks[i].second) return false;
  }
  return true;
}

// Allocates the layer's pinned buffers on `numa` and describes its copies.
std::expected<SaveLayerData, EngineError> allocate_layer(const StorageEngine& storage, LayerContext& layer,
                                                         NumaNode numa) {
  const KVCacheRegistration& r = layer.registration;
  const std::uint64_t n = layer.blocks.size();
  const bool blockwise = storage.blockwise_alloc();
  // Blockwise allocation makes n buffers of one block each, otherwise one buffer holds all n. For
  // 3 blocks that is 3 buffers of one unit, or 1 buffer of 3 units with the blocks at offsets 0,
  // unit and 2 * unit.
  const std::uint64_t per_alloc = blockwise ? 1 : n;
  const std::uint64_t count = blockwise ? n : 1;
  const bool split = offload::is_split_layout(r);
  // In the split layout K and V get separate buffers, so the unit there is one segment and not the
  // whole block.
  const std::uint64_t unit = split ? r.host_segment_bytes : r.host_block_bytes;
  std::uint64_t size = 0;
  // With a shared buffer this check also covers the offsets computed below, as i * unit stays
  // under n * unit for each i < n.
  if (__builtin_mul_overflow(per_alloc, unit, &size)) {
    return std::unexpected(
        EngineError::storage(split ? "allocation size overflow for K segments" : "allocation size overflow"));
  }
  layer.allocs.reserve(count);
  for (std::uint64_t a = 0; a < count; ++a) {
    if (!split) {
      PinnedAllocationRef alloc = storage.allocate(size, numa);
      if (!alloc) {
        // Buffers made so far remain in `layer.allocs`, which belongs to the caller, and are given
        // back when the caller drops the layer.
        return std::unexpected(EngineError::storage("pinned pool exhausted while allocating contiguous block buffer"));
      }
      layer.allocs.push_back(LayerAlloc::contiguous(std::move(alloc)));
      continue;
    }
    PinnedAllocationRef k = storage.allocate(size, numa);
    if (!k) return std::unexpected(EngineError::storage("pinned pool exhausted while allocating K segment buffer"));
    PinnedAllocationRef v = storage.allocate(size, numa);
    if (!v) return std::unexpected(EngineError::storage("pinned pool exhausted while allocating V segment buffer"));
    // K and V are stored together only once both exist; if V cannot be had, the local reference to
    // K is dropped on return.
    layer.allocs.push_back(LayerAlloc::split(std::move(k), std::move(v), r.host_segment_bytes));
  }

  SaveLayerData data{layer.layer_name, {}, r};
  data.blocks.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // A blockwise buffer belongs to one block and is used from its start; a shared buffer is
    // always entry 0 and the offset picks the block's slice.
    const LayerAlloc& buffer = layer.allocs[blockwise ? i : 0];
    const std::uint64_t offset = blockwise ? 0 : i * unit;
    SaveBlock block;
    block.gpu_block_id = layer.blocks[i].first;
    // A contiguous buffer fills only the K pointers and leaves the V pointers as SaveBlock
    // initialises them; a split one uses the same offset in both of its buffers.
    if (const auto* c = std::get_if<LayerAlloc::Contiguous>(&buffer.shape())) {
      block.k_host_ptr = c->host_ptr + offset;
      block.k_device_ptr = c->device_ptr + offset;
    } else {
      const auto& s = std::get<LayerAlloc::Split>(buffer.shape());
      block.k_host_ptr = s.k_host_ptr + offset;
      block.k_device_ptr = s.k_device_ptr + offset;
      block.v_host_ptr = s.v_host_ptr + offset;
      block.v_device_ptr = s.v_device_ptr + offset;
    }
    data.blocks.push_back(block);
  }
  return data;
}

}  // namespace

// Works in four stages: check every layer, drop the blocks that are already cached, allocate
// pinned buffers, then spawn copy_and_hand_over and wait for it. An error in the first three
// stages returns before anything is queued on the save worker, so no partial save is left behind.
asio::awaitable<Status> NimboEngine::batch_save_kv_blocks_from_ipc_with_numa_hint(
    std::string instance_id, std::uint64_t tp_rank, std::uint64_t pp_rank, std::int32_t device_id,
    std::vector<LayerSave> layers, std::optional<NumaNode> numa_hint) {
  const Clock::time_point start = Clock::now();
  leases_->sweep_expired();
  std::expected<std::shared_ptr<InstanceContext>, EngineError> found = get_instance(instance_id);
  if (!found) co_return std::unexpected(std::move(found).error());
  const std::shared_ptr<InstanceContext> instance = std::move(*found);
  if (Status all = instance->ensure_all_slots_registered(); !all) co_return all;
  std::expected<GpuContextRef, EngineError> gpu_found =
      instance->get_gpu_for_save_group(device_id, tp_rank, pp_rank);
  if (!gpu_found) co_return std::unexpected(std::move(gpu_found).error());
  GpuContextRef gpu = std::move(*gpu_found);

  std::vector<LayerContext> contexts;
  for (LayerSave& save : layers) {
    // Ids and hashes are paired by index, so a length mismatch fails the whole request and not
    // just this layer.
    if (save.block_ids.size() != save.block_hashes.size()) {
      co_return std::unexpected(EngineError::invalid_argument(
          fmt::format("block_ids length {} does not match block_hashes {} for layer {}", save.block_ids.size(),
                      save.block_hashes.size(), common::clipped(save.layer_name))));
    }
    const std::optional<std::uint64_t> layer_id = instance->get_layer_id(save.layer_name);
    if (!layer_id) {
      co_return std::unexpected(
          EngineError::invalid_argument(fmt::format("layer {} unknown", common::clipped(save.layer_name))));
    }
    // A second lookup is needed because the instance may know a layer name that this GPU has not
    // registered.
    const std::optional<KVCacheRegistration> registration = gpu->get_registration(save.layer_name);
    if (!registration) {
      co_return std::unexpected(EngineError::invalid_argument(
          fmt::format("layer {} not registered on device", common::clipped(save.layer_name))));
    }
    std::expected<std::uint64_t, EngineError> slot = instance->get_slot_index(*layer_id, tp_rank);
    if (!slot) co_return std::unexpected(std::move(slot).error());
    if (common::TextStatus sizes = offload::check_save_host_sizes(*registration); !sizes) {
      co_return std::unexpected(
          EngineError::invalid_argument(fmt::format("layer {}: {}", common::clipped(save.layer_name), sizes.error())));
    }
    LayerContext context;
    for (std::size_t i = 0; i < save.block_ids.size(); ++i) {
      const std::int32_t id = save.block_ids[i];
      // Out-of-range ids are skipped together with their hashes and do not fail the request. With
      // num_blocks 4, ids -1 and 4 are dropped and 0 to 3 are kept. The sign is tested before the
      // cast to unsigned.
      if (id < 0 || static_cast<std::uint64_t>(id) >= registration->num_blocks) continue;
      context.blocks.emplace_back(static_cast<std::uint64_t>(id), std::move(save.block_hashes[i]));
    }
    // A layer without valid blocks is left out, so positions in `contexts` need not match
    // positions in `layers`.
    if (context.blocks.empty()) continue;
    context.layer_name = save.layer_name;
    context.registration = *registration;
    context.slot_id = *slot;
    context.host_block_bytes = registration->host_block_bytes;
    contexts.push_back(std::move(context));
  }
  // Having nothing valid to save counts as success; the caller sees no difference from a completed
  // save.
  if (contexts.empty()) {
    NIMBRA_INFO("save_batch skipped (no valid blocks): instance_id={} tp_rank={} device_id={} layers={}",
                common::clipped(instance_id), tp_rank, device_id, layers.size());
    co_return Status{};
  }

  // Layers usually carry the same hash list: such a layer adds nothing to the
  // set and keeps exactly the blocks the layer before it keeps.
  std::vector<bool> same_as_previous(contexts.size(), false);
  // All comparisons are made up front, because the loop further down compacts the block lists and
  // moves layers away.
  for (std::size_t i = 1; i < contexts.size(); ++i) same_as_previous[i] = same_hashes(contexts[i - 1], contexts[i]);
  BlockHashSet uncached;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (same_as_previous[i]) continue;
    for (const auto& [id, hash] : contexts[i].blocks) uncached.insert(hash);
  }
  // Shrinks the set to the hashes that still have to be saved; each layer's blocks are then
  // checked against what remains.
  storage_->filter_hashes_not_in_cache_inplace(instance->namespace_(), uncached);
  if (uncached.empty()) {
    NIMBRA_DEBUG("save_batch skipped (all cached): instance_id={} tp_rank={} device_id={} layers={}",
                 common::clipped(instance_id), tp_rank, device_id, layers.size());
    co_return Status{};
  }
  std::uint64_t blocks_saved = 0;
  std::uint64_t bytes = 0;
  std::vector<bool> keep;  // per block of the last layer looked up: not cached
  std::vector<LayerContext> kept;
  kept.reserve(contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    LayerContext& context = contexts[i];
    // `keep` still holds the answers of the last layer looked up, so a run of equal layers costs
    // one pass of lookups. This holds even if that layer was dropped, since `keep` is separate
    // from the layers.
    if (!same_as_previous[i]) {
      keep.clear();
      for (const auto& [id, hash] : context.blocks) keep.push_back(uncached.contains(hash));
    }
    // Compacts the kept blocks in place without changing their order. With keep = {true, false,
    // true}, block 0 stays, block 2 moves to position 1 and the list is cut to 2. The test `out !=
    // b` avoids moving an element onto itself.
    std::size_t out = 0;
    for (std::size_t b = 0; b < context.blocks.size(); ++b) {
      if (!keep[b]) continue;
      if (out != b) context.blocks[out] = std::move(context.blocks[b]);
      ++out;
    }
    context.blocks.resize(out);
    if (context.blocks.empty()) continue;
    blocks_saved += context.blocks.size();
    std::uint64_t layer_bytes = 0;
    // This figure feeds only the metrics and the log, so it saturates on overflow; allocate_layer
    // does its own check on the real buffer sizes and fails there.
    if (__builtin_mul_overflow(context.blocks.size(), context.host_block_bytes, &layer_bytes)) {
      layer_bytes = UINT64_MAX;
    }
    bytes = saturating_add(bytes, layer_bytes);
    kept.push_back(std::move(context));
  }
  contexts = std::move(kept);

  NumaNode numa = gpu->numa_node();
  // The GPU's own node is the default. A hint replaces it only once the instance has accepted it
  // for this rank pair, and a rejected hint fails the request without falling back to the default.
  if (numa_hint) {
    std::expected<NumaNode, EngineError> valid = instance->validate_save_numa_hint(tp_rank, pp_rank, *numa_hint);
    if (!valid) co_return std::unexpected(std::move(valid).error());
    numa = *valid;
  }

  std::vector<SaveLayerData> copies;
  copies.reserve(contexts.size());
  for (LayerContext& context : contexts) {
    std::expected<SaveLayerData, EngineError> described = allocate_layer(*storage_, context, numa);
    if (!described) co_return std::unexpected(std::move(described).error());  // buffers go with `contexts`
    copies.push_back(std::move(*described));
  }

  SaveJob job;
  job.gpu = std::move(gpu);
  job.storage = storage_;
  job.layers = std::move(contexts);
  job.copies = std::move(copies);
  job.namespace_ = instance->namespace_();
  job.total_slots = instance->total_slots();
  job.numa = numa;
  job.start = start;
  job.instance_id = std::move(instance_id);
  job.tp_rank = tp_rank;
  job.pp_rank = pp_rank;
  // Still the full count: the checks above moved hashes out of the layers but removed no layer
  // from the vector.
  job.request_layers = layers.size();
  job.blocks_saved = blocks_saved;
  job.bytes = bytes;
  common::rt::JoinHandle<Status> copy = common::rt::spawn(copy_and_hand_over(std::move(job)));
  // There are two levels of failure: the outer one means the task itself did not finish normally,
  // the inner one is the status of the save.
  std::expected<Status, common::rt::JoinError> joined = co_await copy.join();
  if (!joined) co_return std::unexpected(EngineError::storage(joined.error().display_text()));
  co_return std::move(*joined);
}

}  // namespace nimbra::core
