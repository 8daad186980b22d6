#include "core/src/cuda/driver_api.h"

namespace nimbra::core::cuda {

DriverApi DriverApi::load(std::span<const std::string_view> candidates) {
  // The braces set every slot to null. A member added to the struct without a matching line below
  // would stay null, and calling it would crash instead of returning an error.
  DriverApi api{};
  EntryBinder<DriverApi> binder(api.report, "the CUDA driver library", candidates);
  auto bind = [&binder](auto& slot, const char* symbol) {
    binder.bind<CUDA_ERROR_SHARED_OBJECT_INIT_FAILED, CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND>(
        slot, symbol);
  };
// One token supplies both the member and the symbol string, so a slot cannot be bound to a
// differently named function.
#define NIMBRA_BIND_(entry) bind(api.entry, #entry)
  NIMBRA_BIND_(cuInit);
  NIMBRA_BIND_(cuDriverGetVersion);
  NIMBRA_BIND_(cuGetErrorName);
  NIMBRA_BIND_(cuGetErrorString);
  NIMBRA_BIND_(cuDeviceGetCount);
  NIMBRA_BIND_(cuDeviceGet);
  NIMBRA_BIND_(cuDeviceGetName);
  NIMBRA_BIND_(cuDeviceGetAttribute);
  NIMBRA_BIND_(cuDeviceTotalMem_v2);
  NIMBRA_BIND_(cuDeviceGetPCIBusId);
  NIMBRA_BIND_(cuDevicePrimaryCtxRetain);
  NIMBRA_BIND_(cuDevicePrimaryCtxRelease_v2);
  NIMBRA_BIND_(cuCtxSetCurrent);
  NIMBRA_BIND_(cuCtxGetCurrent);
  NIMBRA_BIND_(cuCtxGetDevice);
  NIMBRA_BIND_(cuCtxSynchronize);
  NIMBRA_BIND_(cuStreamCreate);
  NIMBRA_BIND_(cuStreamDestroy_v2);
  NIMBRA_BIND_(cuStreamSynchronize);
  NIMBRA_BIND_(cuStreamQuery);
  NIMBRA_BIND_(cuStreamWaitEvent);
  NIMBRA_BIND_(cuEventCreate);
  NIMBRA_BIND_(cuEventRecord);
  NIMBRA_BIND_(cuEventSynchronize);
  NIMBRA_BIND_(cuEventQuery);
  NIMBRA_BIND_(cuEventDestroy_v2);
  NIMBRA_BIND_(cuMemAlloc_v2);
  NIMBRA_BIND_(cuMemFree_v2);
  NIMBRA_BIND_(cuMemAllocAsync);
  NIMBRA_BIND_(cuMemFreeAsync);
  NIMBRA_BIND_(cuMemGetInfo_v2);
  NIMBRA_BIND_(cuMemsetD8_v2);
  NIMBRA_BIND_(cuMemsetD8Async);
  NIMBRA_BIND_(cuMemcpyHtoD_v2);
  NIMBRA_BIND_(cuMemcpyDtoH_v2);
  NIMBRA_BIND_(cuMemcpyHtoDAsync_v2);
  NIMBRA_BIND_(cuMemcpyDtoHAsync_v2);
  NIMBRA_BIND_(cuMemcpyDtoDAsync_v2);
  NIMBRA_BIND_(cuMemHostAlloc);
  NIMBRA_BIND_(cuMemFreeHost);
  NIMBRA_BIND_(cuMemHostRegister_v2);
  NIMBRA_BIND_(cuMemHostUnregister);
  NIMBRA_BIND_(cuMemHostGetDevicePointer_v2);
  NIMBRA_BIND_(cuModuleLoadData);
  NIMBRA_BIND_(cuModuleUnload);
  NIMBRA_BIND_(cuModuleGetFunction);
  NIMBRA_BIND_(cuLaunchKernel);
#undef NIMBRA_BIND_
  return api;
}

const DriverApi& DriverApi::process() {
  // Initialised once even when several threads arrive together. A failed load is kept too, so a
  // driver installed later is not seen until the process restarts.
  static const DriverApi api = load();
  return api;
}

}  // namespace nimbra::core::cuda
