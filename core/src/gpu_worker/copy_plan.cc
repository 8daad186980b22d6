/*
 * Turns load and save tasks into flat lists of copies between GPU blocks and pinned host memory.
 * Both planners work out the host side of a block, then plan_block picks one copy or a K and V
 * pair and gets checked GPU addresses through segment_addr and device_addr. Loads also compare the
 * host bytes at hand with what the copies read. The first error ends the planning, and the plan
 * may then already hold copies.
 */
#include "core/src/gpu_worker/copy_plan.h"

#include <fmt/format.h>

#include "core/src/transfer/segment_offset.h"

namespace nimbra::core::gpu_worker {
namespace {

using transfer::CopyOp;

// One end of a copy in pinned host memory, with the bytes available from it.
struct HostSide {
  // host and device are two addresses of the same memory, as the CPU and the GPU see it, so an
  // offset must be added to both.
  std::uint64_t host = 0;
  std::uint64_t device = 0;
  // Filled in and checked for loads only; the save planner leaves it 0.
  std::uint64_t available = 0;
};

// Two segments alone do not make a split: with a stride equal to bytes_per_block, K and V lie back
// to back and one copy of the block covers both.
bool is_split(const KVCacheRegistration& r) {
  return r.segments == 2 && r.kv_stride_bytes > r.bytes_per_block;
}

GpuTaskResult storage(std::string text) { return std::unexpected(EngineError::storage(std::move(text))); }

// The GPU address of one segment of one block.
std::expected<std::uint64_t, EngineError> segment_addr(const KVCacheRegistration& r,
                                                       std::uint64_t block, std::uint64_t segment,
                                                       std::uint64_t size,
                                                       std::string_view layer_name) {
  auto offset = transfer::segment_offset(r, block, segment);
  if (!offset) return std::unexpected(EngineError::storage(std::move(offset).error()));
  return device_addr(r, *offset, size, layer_name);
}

// The bytes that continue without a gap from segment `first` on, in both
// the host and the device view.
std::uint64_t run_length(std::span<const Segment> segments, std::size_t first) {
  // Segments of 100, 50 and 70 bytes, where only the first two touch, give 150 from index 0, 50
  // from index 1 and 70 from index 2.
  std::uint64_t run = segments[first].len;
  for (std::size_t i = first + 1; i < segments.size(); ++i) {
    const Segment& prev = segments[i - 1];
    // Both views must continue, since one copy uses a single start address in each.
    if (segments[i].ptr != prev.ptr + prev.len || segments[i].device_ptr != prev.device_ptr + prev.len) {
      break;
    }
    run += segments[i].len;
  }
  return run;
}

GpuTaskResult check_host(const HostSide& side, std::uint64_t needed, std::string_view layer,
                         std::uint64_t block) {
  if (side.available >= needed) return {};
  return storage(fmt::format("layer {}: block {} holds {} host bytes where the copy needs {}",
                             layer, block, side.available, needed));
}

// Appends the copies of one block given its host side(s).
GpuTaskResult plan_block(const KVCacheRegistration& r, std::string_view layer, std::uint64_t block,
                         const HostSide& k, const HostSide& v, CopyPlan& plan) {
  // Both GPU addresses are resolved before either copy is added, so a bad V address does not leave
  // K alone in the plan.
  if (is_split(r)) {
    auto k_gpu = segment_addr(r, block, 0, r.bytes_per_block, layer);
    if (!k_gpu) return std::unexpected(std::move(k_gpu).error());
    auto v_gpu = segment_addr(r, block, 1, r.bytes_per_block, layer);
    if (!v_gpu) return std::unexpected(std::move(v_gpu).error());
    plan.copies.push_back(CopyOp{*k_gpu, k.host, k.device, r.bytes_per_block});
    plan.copies.push_back(CopyOp{*v_gpu, v.host, v.device, r.bytes_per_block});
    plan.bytes += 2 * r.bytes_per_block;
    return {};
  }
  // One copy takes the whole block from the K side; v is not used here.
  auto gpu = segment_addr(r, block, 0, r.block_size_bytes, layer);
  if (!gpu) return std::unexpected(std::move(gpu).error());
  plan.copies.push_back(CopyOp{*gpu, k.host, k.device, r.block_size_bytes});
  plan.bytes += r.block_size_bytes;
  return {};
}

}  // namespace

std::expected<std::uint64_t, EngineError> device_addr(const KVCacheRegistration& registration,
                                                      std::uint64_t offset, std::uint64_t size,
                                                      std::string_view layer_name) {
  // The steps build on each other: each sum is tested for wrap-around before its result is used,
  // as a wrapped value could pass the next comparison.
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, size, &end)) {
    return std::unexpected(EngineError::storage(fmt::format(
        "layer {}: GPU copy range overflow: offset={} size={}", layer_name, offset, size)));
  }
  // end is exclusive, so offset 4096 with size 1024 still fits a registration of 5120 bytes.
  if (end > registration.size_bytes) {
    return std::unexpected(EngineError::storage(fmt::format(
        "layer {}: GPU copy range exceeds registration: offset={} size={} registration_size={}",
        layer_name, offset, size, registration.size_bytes)));
  }
  std::uint64_t address = 0;
  if (__builtin_add_overflow(registration.data_ptr, offset, &address)) {
    return std::unexpected(EngineError::storage(
        fmt::format("layer {}: GPU pointer overflow: base=0x{:x} offset={}", layer_name,
                    registration.data_ptr, offset)));
  }
  // The start may be representable while start plus size is not, so the end gets its own test.
  std::uint64_t address_end = 0;
  if (__builtin_add_overflow(address, size, &address_end)) {
    return std::unexpected(EngineError::storage(
        fmt::format("layer {}: GPU pointer range overflow: addr=0x{:x} size={}", layer_name,
                    address, size)));
  }
  return address;
}

GpuTaskResult plan_load_copies(std::span<const LayerLoadData> layers, CopyPlan& plan) {
  plan.clear();
  for (const LayerLoadData& layer : layers) {
    const KVCacheRegistration& r = layer.registration;
    const bool split = is_split(r);
    for (const LoadBlock& b : layer.blocks) {
      // A null block is treated like one without segments, and both are refused before segments[0]
      // is read.
      const auto segments = b.block ? b.block->segments() : std::span<const Segment>();
      if (segments.empty()) {
        return storage(fmt::format("layer {}: block {} has no data segments", layer.layer_name,
                                   b.gpu_block_id));
      }
      // For an unsplit layer this run decides whether the single copy may cross segments: two
      // adjacent ones of 512 bytes satisfy a block of 1024, two separate ones offer 512 and are
      // refused.
      const Segment& first = segments[0];
      const HostSide k{reinterpret_cast<std::uint64_t>(first.ptr), first.device_ptr,
                       run_length(segments, 0)};
      HostSide v;
      if (segments.size() >= 2) {
        v = HostSide{reinterpret_cast<std::uint64_t>(segments[1].ptr), segments[1].device_ptr,
                     run_length(segments, 1)};
      } else {
        // V follows K inside the one segment. With bytes_per_block 100, a run of 300 leaves 200
        // for V; a run of 80 leaves 0, where a plain unsigned subtraction would wrap to a huge
        // count.
        v = HostSide{k.host + r.bytes_per_block, k.device + r.bytes_per_block,
                     k.available >= r.bytes_per_block ? k.available - r.bytes_per_block : 0};
      }
      // GPU range errors are reported ahead of host shortages, and a block refused by the checks
      // below already has its copies in the plan.
      if (auto ok = plan_block(r, layer.layer_name, b.gpu_block_id, k, v, plan); !ok) return ok;
      const std::string_view name = layer.layer_name;
      if (split) {
        // K and V are checked apart because their segments need not be adjacent.
        if (auto ok = check_host(k, r.bytes_per_block, name, b.gpu_block_id); !ok) return ok;
        if (auto ok = check_host(v, r.bytes_per_block, name, b.gpu_block_id); !ok) return ok;
      } else {
        if (auto ok = check_host(k, r.block_size_bytes, name, b.gpu_block_id); !ok) return ok;
      }
    }
  }
  return {};
}

GpuTaskResult plan_save_copies(std::span<const SaveLayerData> layers, CopyPlan& plan) {
  plan.clear();
  for (const SaveLayerData& layer : layers) {
    const KVCacheRegistration& r = layer.registration;
    for (const SaveBlock& b : layer.blocks) {
      // No length is computed for saves and check_host is not called, hence the 0.
      const HostSide k{b.k_host_ptr, b.k_device_ptr, 0};
      // A V host address of 0 means that V directly follows K in the same buffer, so both views
      // move on by bytes_per_block.
      const HostSide v = b.v_host_ptr != 0
                             ? HostSide{b.v_host_ptr, b.v_device_ptr, 0}
                             : HostSide{b.k_host_ptr + r.bytes_per_block,
                                        b.k_device_ptr + r.bytes_per_block, 0};
      if (auto ok = plan_block(r, layer.layer_name, b.gpu_block_id, k, v, plan); !ok) return ok;
    }
  }
  return {};
}

}  // namespace nimbra::core::gpu_worker
