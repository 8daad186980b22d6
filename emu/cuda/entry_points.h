// Every entry point the emulated CUDA library exports and counts: the driver
// API (cu*), the runtime API (cuda*) and the emulator's own shared-memory
// mapping. Fault injection and call counting accept exactly these names; the
// export macros check at compile time that an exported entry is listed here.
#pragma once

#include <string_view>

namespace nimbra::emu {

inline constexpr std::string_view kEntryPoints[] = {
    // driver API
    "cuInit", "cuDriverGetVersion", "cuGetErrorName", "cuGetErrorString", "cuGetExportTable",
    "cuDeviceGetCount", "cuDeviceGet", "cuDeviceGetName", "cuDeviceGetAttribute",
    "cuDeviceTotalMem_v2", "cuDeviceGetPCIBusId",
    "cuDevicePrimaryCtxRetain", "cuDevicePrimaryCtxRelease_v2", "cuCtxSetCurrent",
    "cuCtxGetCurrent", "cuCtxGetDevice", "cuCtxSynchronize",
    "cuStreamCreate", "cuStreamDestroy_v2", "cuStreamSynchronize", "cuStreamQuery",
    "cuStreamWaitEvent", "cuEventCreate", "cuEventRecord", "cuEventSynchronize",
    "cuEventQuery", "cuEventDestroy_v2",
    "cuMemAlloc_v2", "cuMemFree_v2", "cuMemAllocAsync", "cuMemFreeAsync", "cuMemGetInfo_v2",
    "cuMemsetD8_v2", "cuMemsetD8Async",
    "cuMemcpyHtoD_v2", "cuMemcpyDtoH_v2", "cuMemcpyHtoDAsync_v2", "cuMemcpyDtoHAsync_v2",
    "cuMemcpyDtoDAsync_v2",
    "cuMemHostAlloc", "cuMemFreeHost", "cuMemHostRegister_v2", "cuMemHostUnregister",
    "cuMemHostGetDevicePointer_v2",
    "cuModuleLoadData", "cuModuleUnload", "cuModuleGetFunction", "cuLaunchKernel",
    // runtime API
    "cudaRuntimeGetVersion", "cudaDriverGetVersion", "cudaGetDeviceCount", "cudaSetDevice",
    "cudaGetDevice", "cudaDeviceSynchronize", "cudaHostAlloc", "cudaFreeHost",
    "cudaHostRegister", "cudaHostUnregister", "cudaHostGetDevicePointer",
    // the emulator's own (used by the emulated torch)
    "nimbra_emu_map_shared", "nimbra_emu_unmap_shared", "nimbra_emu_device_synchronize",
};

constexpr bool is_entry_point(std::string_view name) {
  for (std::string_view e : kEntryPoints) {
    if (e == name) return true;
  }
  return false;
}

}  // namespace nimbra::emu
