// The registration batch: validates the layers of one GPU of an instance,
// finds or creates the instance and adds the GPU to it.
#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/runtime/runtime.h"
#include "common/src/sync/mutex.h"
#include "common/src/text/client_text.h"
#include "core/src/offload/nimbo_engine.h"

// g++ 12 pairs asio's coroutine-frame operator delete with the aligned_alloc
// inside its inlined operator new and warns; the two do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nimbra::core {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core";
constexpr std::uint64_t kSsdAlignment = 512;

// Gives per-layer failures one form, so that the caller can tell which layer of the batch was
// refused: for layer l with three segments the text reads "layer l: segments 3 not supported (at
// most 2: K and V)".
EngineError layer_error(std::string_view layer, std::string_view text) {
  return EngineError::invalid_argument(fmt::format("layer {}: {}", common::clipped(layer), text));
}

// Layouts whose blocks the copy path moves correctly: one segment, or K and
// V segments that do not overlap (adjacent ones are copied as one piece).
common::TextStatus check_copyable_layout(const KVCacheRegistration& r) {
  if (r.segments > 2) {
    return std::unexpected(fmt::format("segments {} not supported (at most 2: K and V)", r.segments));
  }
  // The stride matters only with two segments; a single segment may carry 0 here. With
  // bytes_per_block 1000, a stride of 999 would make K and V share a byte and is refused, while
  // 1000 puts V directly behind K and passes.
  if (r.segments == 2 && r.kv_stride_bytes < r.bytes_per_block) {
    return std::unexpected(fmt::format("kv_stride_bytes {} must be >= bytes_per_block {} when segments is 2",
                                       r.kv_stride_bytes, r.bytes_per_block));
  }
  return {};
}

}  // namespace

asio::awaitable<NimboEngine::Status> NimboEngine::register_context_layer_batch(ContextLayerBatch batch) {
  // Without explicit strides the loop skips its stride checks, and block_stride_bytes stays as
  // KVCacheRegistration::create set it.
  co_return co_await register_context_layer_batch_strided(std::move(batch), std::nullopt);
}

asio::awaitable<NimboEngine::Status> NimboEngine::register_context_layer_batch_strided(
    ContextLayerBatch batch, std::optional<std::vector<std::uint64_t>> block_stride_bytes) {
  const std::size_t n = batch.layer_names.size();
  // The loop below indexes these lists with one i and no bounds check, so unequal lengths must be
  // refused before it starts. Lists that are all empty agree on n = 0 and pass.
  if (batch.layer_ids.size() != n || batch.data_ptrs.size() != n || batch.size_bytes.size() != n ||
      batch.num_blocks.size() != n || batch.bytes_per_block.size() != n || batch.kv_stride_bytes.size() != n ||
      batch.segments.size() != n) {
    co_return std::unexpected(EngineError::invalid_argument(fmt::format(
        "registration metadata length mismatch: layer_names={}, layer_ids={}, data_ptrs={}, size_bytes={}, "
        "num_blocks={}, bytes_per_block={}, kv_stride_bytes={}, segments={}",
        n, batch.layer_ids.size(), batch.data_ptrs.size(), batch.size_bytes.size(), batch.num_blocks.size(),
        batch.bytes_per_block.size(), batch.kv_stride_bytes.size(), batch.segments.size())));
  }
  if (block_stride_bytes && block_stride_bytes->size() != n) {
    co_return std::unexpected(EngineError::invalid_argument(
        fmt::format("registration metadata length mismatch: layer_names={}, block_stride_bytes={}", n,
                    block_stride_bytes->size())));
  }

  const bool ssd_tier = storage_->ssd() != nullptr;
  // Collects the layers locally. A bad layer ends the coroutine before instances_ is touched, so a
  // refused layer leaves no trace of the batch.
  InstanceContext::NewGpu gpu;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = batch.layer_names[i];
    common::TextResult<KVCacheRegistration> created =
        KVCacheRegistration::create(batch.data_ptrs[i], batch.size_bytes[i], batch.num_blocks[i],
                                    batch.bytes_per_block[i], batch.kv_stride_bytes[i], batch.segments[i]);
    if (!created) co_return std::unexpected(layer_error(name, created.error()));
    KVCacheRegistration registration = *created;
    // Runs after create, as a layout that create accepts may still be one that the copy path
    // cannot move.
    if (common::TextStatus copyable = check_copyable_layout(registration); !copyable) {
      co_return std::unexpected(layer_error(name, copyable.error()));
    }
    if (block_stride_bytes) {
      const std::uint64_t stride = (*block_stride_bytes)[i];
      // A stride below the block size would make neighbouring blocks overlap: with 1000-byte
      // blocks and a stride of 900, block 1 would begin inside block 0.
      if (stride < registration.bytes_per_block) {
        co_return std::unexpected(layer_error(
            name, fmt::format("block_stride {} must be >= bytes_per_block {}", stride, registration.bytes_per_block)));
      }
      // create was not given this stride, so the bounds are checked again with it: a wider stride
      // pushes the last block further out, possibly past size_bytes. The stride is stored only
      // once this passes.
      common::TextStatus bounds = KVCacheRegistration::check_layout_bounds(
          registration.num_blocks, stride, registration.bytes_per_block, registration.kv_stride_bytes,
          registration.segments, registration.size_bytes);
      if (!bounds) co_return std::unexpected(layer_error(name, bounds.error()));
      registration.block_stride_bytes = stride;
    }
    if (ssd_tier) {
      const std::uint64_t bytes = registration.bytes_per_block;
      // The rounding below first adds 511, which would wrap for sizes this close to the maximum
      // and give a tiny padded size.
      if (bytes > UINT64_MAX - (kSsdAlignment - 1)) {
        co_return std::unexpected(layer_error(name, "host segment size overflow"));
      }
      // Rounds up to the next multiple of 512: 1000 gives 1511 / 512 = 2, hence 1024, and 1024
      // stays 1024.
      const std::uint64_t padded = (bytes + kSsdAlignment - 1) / kSsdAlignment * kSsdAlignment;
      // Divides instead of multiplying, because the product in host_block_bytes could wrap before
      // it could be compared.
      if (padded > UINT64_MAX / registration.segments) {
        co_return std::unexpected(layer_error(name, "host block size overflow"));
      }
      // Only the host sizes grow; bytes_per_block keeps the GPU's own size. Two segments of 1000
      // bytes get 1024 each and a host block of 2048.
      registration.host_segment_bytes = padded;
      registration.host_block_bytes = registration.segments * padded;
      if (padded != bytes) {
        NIMBRA_INFO("SSD alignment padding: layer={}, bytes_per_block={} -> padded={}", common::clipped(name), bytes,
                    padded);
      }
    }
    // try_emplace keeps the first entry and reports false for a repeated name, which refuses the
    // whole batch instead of letting one layer silently replace another.
    if (!gpu.registrations.try_emplace(name, registration).second) {
      co_return std::unexpected(EngineError::invalid_argument(
          fmt::format("duplicate layer name in registration batch: {}", common::clipped(name))));
    }
    gpu.layer_ids.insert_or_assign(name, batch.layer_ids[i]);
  }

  // Declared outside the locked block because the instance is used after the lock is gone; the
  // shared pointer keeps it alive even if the map drops its entry meanwhile.
  std::shared_ptr<InstanceContext> instance;
  {
    // Lookup and insertion share one writer lock, so two batches that bring the same new instance
    // id cannot both create it. The scope ends before the co_await below, so the lock is not held
    // across a suspension.
    common::WriterLock lock(instances_mu_);
    const auto it = instances_.find(batch.instance_id);
    if (it != instances_.end()) {
      instance = it->second;
      // Batches for further GPUs join the existing instance, so they must agree with it on all
      // three counts. An instance made with tp=1 refuses a batch that asks for tp=2.
      if (instance->num_layers() != batch.num_layers || instance->tp_size() != batch.tp_size ||
          instance->world_size() != batch.world_size) {
        co_return std::unexpected(EngineError::topology_mismatch(
            fmt::format("instance {} exists with layers={}, tp={}, world={}; requested layers={}, tp={}, world={}",
                        common::clipped(batch.instance_id), instance->num_layers(), instance->tp_size(),
                        instance->world_size(), batch.num_layers, batch.tp_size, batch.world_size)));
      }
    } else {
      common::TextResult<std::shared_ptr<InstanceContext>> created = InstanceContext::create(
          batch.instance_id, batch.namespace_, batch.num_layers, batch.tp_size, batch.world_size);
      if (!created) co_return std::unexpected(EngineError::invalid_argument(std::move(created).error()));
      instance = std::move(*created);
      // Inserted only after create succeeded, so a failed creation leaves the map as it was. A
      // later failure in this function does not take the entry out again.
      instances_.emplace(batch.instance_id, instance);
    }
  }

  const common::numa::NumaNode numa = topology_->numa_for_gpu(batch.device_id);
  // An unknown node is refused only when the allocator keeps pools per NUMA node; with one global
  // pool the registration goes on.
  if (numa.is_unknown() && storage_->allocator()->is_numa()) {
    co_return std::unexpected(EngineError::invalid_argument(fmt::format(
        "NUMA-aware allocation is enabled, but GPU {} NUMA affinity is unknown. Please ensure nvidia-smi is "
        "available and GPU NUMA topology is detectable, or disable NUMA-aware allocation.",
        batch.device_id)));
  }

  gpu.tp_rank = batch.tp_rank;
  gpu.pp_rank = batch.pp_rank;
  gpu.device_id = batch.device_id;
  gpu.numa_node = numa;
  gpu.mode = transfer_mode_;
  // The CUDA context and the worker threads start on a blocking-pool thread.
  auto add_gpu = [instance, gpu = std::move(gpu), spawn = spawn_workers_, driver = driver_]() mutable {
    return instance->register_new_gpu(std::move(gpu), spawn, *driver);
  };
  // The closure owns the instance pointer, the GPU data, the spawn function and the driver, so it
  // does not reach through this while the coroutine is suspended.
  Status added = co_await common::rt::spawn_blocking(std::move(add_gpu));
  // The error of register_new_gpu goes to the caller unchanged, and the success line below is not
  // logged.
  if (!added) co_return added;

  NIMBRA_INFO(
      "Registered context batch: instance={}, namespace={}, device={}, num_layers={}, tp_rank={}/{}, pp_rank={}",
      common::clipped(batch.instance_id), common::clipped(batch.namespace_), batch.device_id, batch.num_layers,
      batch.tp_rank, batch.tp_size, batch.pp_rank);
  co_return Status{};
}

}  // namespace nimbra::core
