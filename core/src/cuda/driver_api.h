// The CUDA driver API (libcuda.so.1) as a table of entry points, loaded by
// name at run time.
//
// Members carry the exact exported symbol names, including the ABI version
// suffix ("_v2") where the driver has one, so a call site shows which ABI it
// uses. A missing library makes every entry return
// CUDA_ERROR_SHARED_OBJECT_INIT_FAILED; a missing symbol makes that entry
// return CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND; report() says which.
// Unit tests may build a table of fakes: the members are plain pointers.
//
// Thread safety: the table is immutable after load(); the entry points are
// the driver's own (thread-safe per the CUDA documentation).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/src/cuda/cuda_error.h"
#include "core/src/cuda/entry_table.h"

namespace nimbra::core::cuda {

// Where the driver is looked for, in order: the soname the driver package
// installs (a GPU host's driver, or the emulated platform placed first on the
// library path); nothing else, since a driver must match the kernel module.
inline constexpr std::string_view kDriverLibraryNames[] = {"libcuda.so.1"};

struct DriverApi {
  // Initialisation and versions.
  CUresult (*cuInit)(unsigned int flags);
  CUresult (*cuDriverGetVersion)(int* version);
  CUresult (*cuGetErrorName)(CUresult error, const char** name);
  CUresult (*cuGetErrorString)(CUresult error, const char** description);

  // Devices.
  CUresult (*cuDeviceGetCount)(int* count);
  CUresult (*cuDeviceGet)(CUdevice* device, int ordinal);
  CUresult (*cuDeviceGetName)(char* name, int length, CUdevice device);
  CUresult (*cuDeviceGetAttribute)(int* value, CUdevice_attribute attribute, CUdevice device);
  CUresult (*cuDeviceTotalMem_v2)(std::size_t* bytes, CUdevice device);
  CUresult (*cuDeviceGetPCIBusId)(char* bus_id, int length, CUdevice device);

  // Primary contexts and the calling thread's current context.
  CUresult (*cuDevicePrimaryCtxRetain)(CUcontext* context, CUdevice device);
  CUresult (*cuDevicePrimaryCtxRelease_v2)(CUdevice device);
  CUresult (*cuCtxSetCurrent)(CUcontext context);
  CUresult (*cuCtxGetCurrent)(CUcontext* context);
  CUresult (*cuCtxGetDevice)(CUdevice* device);
  CUresult (*cuCtxSynchronize)();

  // Streams and events.
  CUresult (*cuStreamCreate)(CUstream* stream, unsigned int flags);
  CUresult (*cuStreamDestroy_v2)(CUstream stream);
  CUresult (*cuStreamSynchronize)(CUstream stream);
  CUresult (*cuStreamQuery)(CUstream stream);
  CUresult (*cuStreamWaitEvent)(CUstream stream, CUevent event, unsigned int flags);
  CUresult (*cuEventCreate)(CUevent* event, unsigned int flags);
  CUresult (*cuEventRecord)(CUevent event, CUstream stream);
  CUresult (*cuEventSynchronize)(CUevent event);
  CUresult (*cuEventQuery)(CUevent event);
  CUresult (*cuEventDestroy_v2)(CUevent event);

  // Device memory.
  CUresult (*cuMemAlloc_v2)(CUdeviceptr* address, std::size_t bytes);
  CUresult (*cuMemFree_v2)(CUdeviceptr address);
  CUresult (*cuMemAllocAsync)(CUdeviceptr* address, std::size_t bytes, CUstream stream);
  CUresult (*cuMemFreeAsync)(CUdeviceptr address, CUstream stream);
  CUresult (*cuMemGetInfo_v2)(std::size_t* free_bytes, std::size_t* total_bytes);
  CUresult (*cuMemsetD8_v2)(CUdeviceptr address, unsigned char value, std::size_t count);
  CUresult (*cuMemsetD8Async)(CUdeviceptr address, unsigned char value, std::size_t count,
                              CUstream stream);

  // Copies. The asynchronous forms are asynchronous only for pinned host memory.
  CUresult (*cuMemcpyHtoD_v2)(CUdeviceptr destination, const void* source, std::size_t bytes);
  CUresult (*cuMemcpyDtoH_v2)(void* destination, CUdeviceptr source, std::size_t bytes);
  CUresult (*cuMemcpyHtoDAsync_v2)(CUdeviceptr destination, const void* source,
                                   std::size_t bytes, CUstream stream);
  CUresult (*cuMemcpyDtoHAsync_v2)(void* destination, CUdeviceptr source, std::size_t bytes,
                                   CUstream stream);
  CUresult (*cuMemcpyDtoDAsync_v2)(CUdeviceptr destination, CUdeviceptr source,
                                   std::size_t bytes, CUstream stream);

  // Pinned host memory.
  CUresult (*cuMemHostAlloc)(void** host, std::size_t bytes, unsigned int flags);
  CUresult (*cuMemFreeHost)(void* host);
  CUresult (*cuMemHostRegister_v2)(void* host, std::size_t bytes, unsigned int flags);
  CUresult (*cuMemHostUnregister)(void* host);
  CUresult (*cuMemHostGetDevicePointer_v2)(CUdeviceptr* device, void* host, unsigned int flags);

  // Modules and kernels.
  CUresult (*cuModuleLoadData)(CUmodule* module, const void* image);
  CUresult (*cuModuleUnload)(CUmodule module);
  CUresult (*cuModuleGetFunction)(CUfunction* function, CUmodule module, const char* name);
  CUresult (*cuLaunchKernel)(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                             unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                             unsigned int block_z, unsigned int shared_bytes, CUstream stream,
                             void** params, void** extra);

  // How loading went.
  LoadReport report;

  // Loads the first candidate that opens and binds every entry point. Never
  // fails: see report.
  static DriverApi load(std::span<const std::string_view> candidates = kDriverLibraryNames);

  // The process-wide table, loaded from kDriverLibraryNames on first use.
  static const DriverApi& process();
};

}  // namespace nimbra::core::cuda
