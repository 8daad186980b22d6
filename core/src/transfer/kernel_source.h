// CUDA C++ source of the batch-copy kernel, compiled at run time with NVRTC
// (no program name, no headers, no options) and loaded with cuModuleLoadData.
//
// nimbo_batch_copy(desc, n): desc points to n descriptors of three 64-bit
// words each (destination, source, size in bytes; addresses as the device
// sees them). Thread block b handles descriptors b, b + gridDim.x, ... below
// n. When both addresses of a descriptor are 16-byte aligned, the threads of
// the block copy 16-byte vectors at indices threadIdx.x, threadIdx.x +
// blockDim.x, ... and then the tail bytes the same way; otherwise they copy
// single bytes. No shared memory, no synchronisation: copies of different
// descriptors must not overlap.
//
// The loop index is a signed 32-bit value as n is; the loop stops before the
// index could pass INT_MAX, so even a count near 2^31 cannot wrap it around.
#pragma once

#include <string_view>

namespace nimbra::core::transfer {

inline constexpr std::string_view kBatchCopyKernelName = "nimbo_batch_copy";

inline constexpr std::string_view kBatchCopyKernelSource = R"kernel(
extern "C" __global__ void nimbo_batch_copy(const unsigned long long* __restrict__ desc, int n) {
  const int grid = static_cast<int>(gridDim.x);
  for (int i = static_cast<int>(blockIdx.x); i < n; i += grid) {
    const unsigned long long word = 3ull * static_cast<unsigned long long>(i);
    const unsigned long long dst_addr = desc[word];
    const unsigned long long src_addr = desc[word + 1];
    const unsigned long long size = desc[word + 2];
    unsigned char* dst = reinterpret_cast<unsigned char*>(dst_addr);
    const unsigned char* src = reinterpret_cast<const unsigned char*>(src_addr);
    if (((dst_addr | src_addr) & 15ull) == 0) {
      const unsigned long long q = size >> 4;
      uint4* dst4 = reinterpret_cast<uint4*>(dst);
      const uint4* src4 = reinterpret_cast<const uint4*>(src);
      for (unsigned long long j = threadIdx.x; j < q; j += blockDim.x) dst4[j] = src4[j];
      for (unsigned long long j = (q << 4) + threadIdx.x; j < size; j += blockDim.x) {
        dst[j] = src[j];
      }
    } else {
      for (unsigned long long j = threadIdx.x; j < size; j += blockDim.x) dst[j] = src[j];
    }
    if (i > n - grid) break;
  }
}
)kernel";

}  // namespace nimbra::core::transfer
