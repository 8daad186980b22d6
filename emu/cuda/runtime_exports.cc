// The runtime API entry points of the emulated libcudart.so.12 (the same
// library file as libcuda.so.1). Runtime results share the driver's numbers
// for every code the emulator returns, so driver results pass through.
#include <cstddef>

#include "common/src/cuda/result_names.h"
#include "emu/cuda/config.h"
#include "emu/cuda/exports.h"

using namespace nimbra::cuda;  // the C ABI types
using nimbra::emu::fail;
using nimbra::emu::platform;

namespace {

// Casts the number without translating it, so it is right only for codes that mean the same in
// both enums. A driver code that the runtime numbers differently would need its own case before
// this call.
cudaError_t as_runtime(CUresult result) { return static_cast<cudaError_t>(result); }

}  // namespace

NIMBRA_EMU_EXPORT cudaError_t cudaRuntimeGetVersion(int* version) {
  NIMBRA_EMU_ENTRY(cudaRuntimeGetVersion, cudaError_t);
  // A null pointer is refused before anything is written. The body calls neither init() nor
  // enter_runtime(), so the version can be asked for before any device is set up.
  if (version == nullptr) return fail(cudaErrorInvalidValue, "no version pointer");
  *version = nimbra::emu::config().runtime_version.load();
  return cudaSuccess;
}

NIMBRA_EMU_EXPORT cudaError_t cudaDriverGetVersion(int* version) {
  NIMBRA_EMU_ENTRY(cudaDriverGetVersion, cudaError_t);
  if (version == nullptr) return fail(cudaErrorInvalidValue, "no version pointer");
  *version = nimbra::emu::config().driver_version.load();
  return cudaSuccess;
}

NIMBRA_EMU_EXPORT const char* cudaGetErrorName(cudaError_t error) {
  auto text = runtime_result_text(error);
  // The caller gets a bare C string, so the table's text must end in a null character and outlive
  // the local `text`. An unknown code yields a fixed text, never a null pointer.
  return text ? text->name.data() : "unrecognized error code";
}

NIMBRA_EMU_EXPORT const char* cudaGetErrorString(cudaError_t error) {
  auto text = runtime_result_text(error);
  return text ? text->description.data() : "unrecognized error code";
}

NIMBRA_EMU_EXPORT cudaError_t cudaGetDeviceCount(int* count) {
  NIMBRA_EMU_ENTRY(cudaGetDeviceCount, cudaError_t);
  if (count == nullptr) return fail(cudaErrorInvalidValue, "no count pointer");
  // Counting needs only init(), not enter_runtime(). When init() fails the count is still set to
  // 0, so a caller that ignores the result sees no devices instead of an uninitialised number.
  if (CUresult r = platform().init(0); r != CUDA_SUCCESS) {
    *count = 0;
    return as_runtime(r);
  }
  *count = platform().device_count();
  return cudaSuccess;
}

NIMBRA_EMU_EXPORT cudaError_t cudaSetDevice(int device) {
  NIMBRA_EMU_ENTRY(cudaSetDevice, cudaError_t);
  // The device number goes on unchecked; the platform's answer decides whether it is accepted.
  return as_runtime(platform().set_runtime_device(device));
}

NIMBRA_EMU_EXPORT cudaError_t cudaGetDevice(int* device) {
  NIMBRA_EMU_ENTRY(cudaGetDevice, cudaError_t);
  // Unlike the memory calls below, this reports the selected device without going through
  // enter_runtime().
  if (device == nullptr) return fail(cudaErrorInvalidValue, "no device pointer");
  *device = platform().runtime_device();
  return cudaSuccess;
}

NIMBRA_EMU_EXPORT cudaError_t cudaDeviceSynchronize() {
  NIMBRA_EMU_ENTRY(cudaDeviceSynchronize, cudaError_t);
  if (CUresult r = platform().enter_runtime(); r != CUDA_SUCCESS) return as_runtime(r);
  // The local shared pointer keeps the context alive while synchronize_context() works on it, even
  // if another thread drops its own reference meanwhile.
  std::shared_ptr<nimbra::emu::Context> context;
  if (CUresult r = platform().current(context); r != CUDA_SUCCESS) return as_runtime(r);
  return as_runtime(platform().synchronize_context(context));
}

NIMBRA_EMU_EXPORT cudaError_t cudaHostAlloc(void** host, std::size_t bytes, unsigned int flags) {
  NIMBRA_EMU_ENTRY(cudaHostAlloc, cudaError_t);
  if (CUresult r = platform().enter_runtime(); r != CUDA_SUCCESS) return as_runtime(r);
  const CUresult r = platform().host_alloc(host, bytes, flags);
  // Running out of memory is mapped by name; every other result passes through by number.
  return r == CUDA_ERROR_OUT_OF_MEMORY ? cudaErrorMemoryAllocation : as_runtime(r);
}

NIMBRA_EMU_EXPORT cudaError_t cudaFreeHost(void* host) {
  NIMBRA_EMU_ENTRY(cudaFreeHost, cudaError_t);
  // Freeing null succeeds before enter_runtime() is reached, so it cannot fail on platform state.
  if (host == nullptr) return cudaSuccess;
  if (CUresult r = platform().enter_runtime(); r != CUDA_SUCCESS) return as_runtime(r);
  return as_runtime(platform().host_free(host));
}

NIMBRA_EMU_EXPORT cudaError_t cudaHostRegister(void* host, std::size_t bytes,
                                               unsigned int flags) {
  NIMBRA_EMU_ENTRY(cudaHostRegister, cudaError_t);
  if (CUresult r = platform().enter_runtime(); r != CUDA_SUCCESS) return as_runtime(r);
  return as_runtime(platform().host_register(host, bytes, flags));
}

NIMBRA_EMU_EXPORT cudaError_t cudaHostUnregister(void* host) {
  NIMBRA_EMU_ENTRY(cudaHostUnregister, cudaError_t);
  // Null gets no shortcut here, in contrast to cudaFreeHost: the platform judges it.
  if (CUresult r = platform().enter_runtime(); r != CUDA_SUCCESS) return as_runtime(r);
  return as_runtime(platform().host_unregister(host));
}

NIMBRA_EMU_EXPORT cudaError_t cudaHostGetDevicePointer(void** device, void* host,
                                                       unsigned int flags) {
  NIMBRA_EMU_ENTRY(cudaHostGetDevicePointer, cudaError_t);
  if (device == nullptr) return fail(cudaErrorInvalidValue, "no device pointer");
  if (CUresult r = platform().enter_runtime(); r != CUDA_SUCCESS) return as_runtime(r);
  // The address arrives in a local first, so `*device` keeps its old value when the lookup fails.
  CUdeviceptr address = 0;
  if (CUresult r = platform().host_device_pointer(&address, host, flags); r != CUDA_SUCCESS) {
    return as_runtime(r);
  }
  *device = reinterpret_cast<void*>(address);
  return cudaSuccess;
}
