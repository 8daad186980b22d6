// The CUDA runtime API (libcudart) as a table of entry points, loaded by name
// at run time. Used for pinned host memory and the version preflight.
//
// A missing library makes every entry return cudaErrorSharedObjectInitFailed
// (texts: "<entry point unavailable>"); a missing symbol makes that entry
// return cudaErrorSharedObjectSymbolNotFound; report() says which.
//
// Thread safety: immutable after load(); the entry points are the runtime's.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/src/cuda/cuda_error.h"
#include "core/src/cuda/entry_table.h"

namespace nimbra::core::cuda {

// Where the runtime is looked for, in order. The server is built for CUDA 12,
// so the CUDA 12 soname comes first, on the search path and then in the
// default toolkit location; an unversioned name may find another release,
// which the version preflight then reports as a mismatch instead of the
// server running against it.
inline constexpr std::string_view kRuntimeLibraryNames[] = {
    "libcudart.so.12",
    "/usr/local/cuda/lib64/libcudart.so.12",
    "libcudart.so",
    "/usr/local/cuda/lib64/libcudart.so",
};

struct RuntimeApi {
  cudaError_t (*cudaRuntimeGetVersion)(int* version);
  cudaError_t (*cudaDriverGetVersion)(int* version);
  const char* (*cudaGetErrorName)(cudaError_t error);
  const char* (*cudaGetErrorString)(cudaError_t error);

  cudaError_t (*cudaGetDeviceCount)(int* count);
  cudaError_t (*cudaSetDevice)(int device);
  cudaError_t (*cudaGetDevice)(int* device);
  cudaError_t (*cudaDeviceSynchronize)();

  cudaError_t (*cudaHostAlloc)(void** host, std::size_t bytes, unsigned int flags);
  cudaError_t (*cudaFreeHost)(void* host);
  cudaError_t (*cudaHostRegister)(void* host, std::size_t bytes, unsigned int flags);
  cudaError_t (*cudaHostUnregister)(void* host);
  cudaError_t (*cudaHostGetDevicePointer)(void** device, void* host, unsigned int flags);

  LoadReport report;

  static RuntimeApi load(std::span<const std::string_view> candidates = kRuntimeLibraryNames);
  // The process-wide table, loaded from kRuntimeLibraryNames on first use.
  static const RuntimeApi& process();
};

}  // namespace nimbra::core::cuda
