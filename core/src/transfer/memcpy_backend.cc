/*
 * Turns a task's list of copies into asynchronous driver copies, joining neighbours where it can.
 * Both directions pass the list through merge and issue one call per resulting range on the
 * caller's stream, stopping at the first failure. Success means only that the copies are queued,
 * so the caller must synchronise the stream before it reads the result or reuses the memory.
 */
#include "core/src/transfer/memcpy_backend.h"

#include <fmt/format.h>

#include "core/src/cuda/cuda_error.h"

namespace nimbra::core::transfer {

namespace memcpy {

std::vector<MergedRange> merge(std::span<const CopyOp> copies) {
  std::vector<MergedRange> ranges;
  std::size_t i = 0;
  while (i < copies.size()) {
    MergedRange range{copies[i].gpu_ptr, copies[i].host_ptr, copies[i].size};
    ++i;
    // The end of the range moves as len grows: after two 4096-byte copies from G, the next must
    // start at G + 8192.
    while (i < copies.size() && copies[i].gpu_ptr == range.gpu_ptr + range.len &&
           copies[i].host_ptr == range.host_ptr + range.len) {
      range.len += copies[i].size;
      ++i;
    }
    ranges.push_back(range);
  }
  return ranges;
}

}  // namespace memcpy

common::TextStatus MemcpyBackend::h2d(std::span<const CopyOp> copies, cuda::CUstream stream) {
  for (const memcpy::MergedRange& r : memcpy::merge(copies)) {
    const cuda::CUresult result = api_.cuMemcpyHtoDAsync_v2(
        r.gpu_ptr, reinterpret_cast<const void*>(r.host_ptr), r.len, stream);
    if (result != cuda::CUDA_SUCCESS) {
      return std::unexpected(
          fmt::format("cuMemcpyHtoDAsync failed: {}", cuda::driver_result_name(api_, result)));
    }
  }
  return {};
}

common::TextStatus MemcpyBackend::d2h(std::span<const CopyOp> copies, cuda::CUstream stream) {
  for (const memcpy::MergedRange& r : memcpy::merge(copies)) {
    const cuda::CUresult result = api_.cuMemcpyDtoHAsync_v2(
        reinterpret_cast<void*>(r.host_ptr), r.gpu_ptr, r.len, stream);
    if (result != cuda::CUDA_SUCCESS) {
      return std::unexpected(
          fmt::format("cuMemcpyDtoHAsync failed: {}", cuda::driver_result_name(api_, result)));
    }
  }
  return {};
}

}  // namespace nimbra::core::transfer
