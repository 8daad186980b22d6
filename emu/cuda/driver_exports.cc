// The driver API entry points of the emulated libcuda.so.1.
#include <cstddef>

#include "common/src/cuda/result_names.h"
#include "emu/cuda/config.h"
#include "emu/cuda/exports.h"

using namespace nimbra::cuda;  // the C ABI types
using nimbra::emu::Dim3;
using nimbra::emu::fail;
using nimbra::emu::platform;

// Like the other functions here, this starts with the entry macro and leaves the work to the
// platform singleton. The macro's argument is turned into the string that is counted and that
// fault plans must use, so it has to match the exported name exactly, suffix included:
// "cuMemFree_v2" is listed, "cuMemFree" is not.
NIMBRA_EMU_EXPORT CUresult cuInit(unsigned int flags) {
  // The macro must stay the first statement. Its static reference looks the call site up once, on
  // the first call, and the count then goes up even for calls that fail their argument checks
  // below. With a fault armed for N = 1, the next call returns it without reaching init(); the
  // call after that goes through.
  NIMBRA_EMU_ENTRY(cuInit, CUresult);
  return platform().init(flags);
}

// Needs no earlier cuInit. The version is read from the config on each call, so a value stored by
// nimbra_emu_set_versions shows up in the next call.
NIMBRA_EMU_EXPORT CUresult cuDriverGetVersion(int* version) {
  NIMBRA_EMU_ENTRY(cuDriverGetVersion, CUresult);
  // The text given to fail() becomes this thread's detail, which nimbra_emu_last_detail returns.
  if (version == nullptr) return fail(CUDA_ERROR_INVALID_VALUE, "no version pointer");
  *version = nimbra::emu::config().driver_version.load();
  return CUDA_SUCCESS;
}

// Works without cuInit. An unknown code gives a null name together with CUDA_ERROR_INVALID_VALUE,
// so a caller that skips the result still finds a defined pointer.
NIMBRA_EMU_EXPORT CUresult cuGetErrorName(CUresult error, const char** name) {
  NIMBRA_EMU_ENTRY(cuGetErrorName, CUresult);
  // Returns the bare code instead of using fail(), which would replace the detail of the earlier
  // failure the caller is probably asking about.
  if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto text = driver_result_text(error);
  *name = text ? text->name.data() : nullptr;  // the table's views are NUL-terminated literals
  return text ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// Same lookup and same failure results as cuGetErrorName. The pointer handed out carries no
// length, so this too depends on the table's text ending in NUL; it points into the table and is
// not the caller's to free.
NIMBRA_EMU_EXPORT CUresult cuGetErrorString(CUresult error, const char** description) {
  NIMBRA_EMU_ENTRY(cuGetErrorString, CUresult);
  if (description == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto text = driver_result_text(error);
  *description = text ? text->description.data() : nullptr;
  return text ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

NIMBRA_EMU_EXPORT CUresult cuDeviceGetCount(int* count) {
  NIMBRA_EMU_ENTRY(cuDeviceGetCount, CUresult);
  // Initialization is checked before the pointer, so an uninitialized caller that also passes null
  // sees the initialization error.
  if (CUresult r = platform().require_init(); r != CUDA_SUCCESS) return r;
  if (count == nullptr) return fail(CUDA_ERROR_INVALID_VALUE, "no count pointer");
  *count = platform().device_count();
  return CUDA_SUCCESS;
}

// The device handle is the ordinal itself: ordinal 1 yields device 1. That is why the device
// functions below can pass their CUdevice straight to the platform.
NIMBRA_EMU_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  NIMBRA_EMU_ENTRY(cuDeviceGet, CUresult);
  // A bad ordinal is reported ahead of a null output pointer, and on either failure *device is
  // left unwritten.
  if (CUresult r = platform().check_device(ordinal); r != CUDA_SUCCESS) return r;
  if (device == nullptr) return fail(CUDA_ERROR_INVALID_VALUE, "no device pointer");
  *device = ordinal;
  return CUDA_SUCCESS;
}

NIMBRA_EMU_EXPORT CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
  NIMBRA_EMU_ENTRY(cuDeviceGetName, CUresult);
  return platform().device_name(name, length, device);
}

NIMBRA_EMU_EXPORT CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute,
                                                CUdevice device) {
  NIMBRA_EMU_ENTRY(cuDeviceGetAttribute, CUresult);
  return platform().device_attribute(value, attribute, device);
}

NIMBRA_EMU_EXPORT CUresult cuDeviceTotalMem_v2(std::size_t* bytes, CUdevice device) {
  NIMBRA_EMU_ENTRY(cuDeviceTotalMem_v2, CUresult);
  return platform().device_total_memory(bytes, device);
}

NIMBRA_EMU_EXPORT CUresult cuDeviceGetPCIBusId(char* bus_id, int length, CUdevice device) {
  NIMBRA_EMU_ENTRY(cuDeviceGetPCIBusId, CUresult);
  return platform().device_pci_bus_id(bus_id, length, device);
}

// The C ABI puts the output first, while the platform takes the device first and the output last;
// the stream and event creation calls swap their arguments in the same way.
NIMBRA_EMU_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  NIMBRA_EMU_ENTRY(cuDevicePrimaryCtxRetain, CUresult);
  return platform().retain_primary(device, context);
}

NIMBRA_EMU_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  NIMBRA_EMU_ENTRY(cuDevicePrimaryCtxRelease_v2, CUresult);
  return platform().release_primary(device);
}

NIMBRA_EMU_EXPORT CUresult cuCtxSetCurrent(CUcontext context) {
  NIMBRA_EMU_ENTRY(cuCtxSetCurrent, CUresult);
  return platform().set_current(context);
}

NIMBRA_EMU_EXPORT CUresult cuCtxGetCurrent(CUcontext* context) {
  NIMBRA_EMU_ENTRY(cuCtxGetCurrent, CUresult);
  // Checks initialization but does not go through current(), whose failure cuCtxGetDevice passes
  // on. Whatever current_handle() yields is reported with CUDA_SUCCESS.
  if (CUresult r = platform().require_init(); r != CUDA_SUCCESS) return r;
  if (context == nullptr) return fail(CUDA_ERROR_INVALID_VALUE, "no context pointer");
  *context = platform().current_handle();
  return CUDA_SUCCESS;
}

NIMBRA_EMU_EXPORT CUresult cuCtxGetDevice(CUdevice* device) {
  NIMBRA_EMU_ENTRY(cuCtxGetDevice, CUresult);
  // current() fills this in. Holding a shared_ptr keeps the context object alive until the
  // function returns, even if another thread drops its own reference meanwhile.
  std::shared_ptr<nimbra::emu::Context> context;
  if (CUresult r = platform().current(context); r != CUDA_SUCCESS) return r;
  if (device == nullptr) return fail(CUDA_ERROR_INVALID_VALUE, "no device pointer");
  *device = context->device();
  return CUDA_SUCCESS;
}

// Acts on the calling thread's current context; the local shared_ptr keeps that object alive for
// the whole wait.
NIMBRA_EMU_EXPORT CUresult cuCtxSynchronize() {
  NIMBRA_EMU_ENTRY(cuCtxSynchronize, CUresult);
  std::shared_ptr<nimbra::emu::Context> context;
  if (CUresult r = platform().current(context); r != CUDA_SUCCESS) return r;
  return platform().synchronize_context(context);
}

NIMBRA_EMU_EXPORT CUresult cuStreamCreate(CUstream* stream, unsigned int flags) {
  NIMBRA_EMU_ENTRY(cuStreamCreate, CUresult);
  return platform().create_stream(flags, stream);
}

NIMBRA_EMU_EXPORT CUresult cuStreamDestroy_v2(CUstream stream) {
  NIMBRA_EMU_ENTRY(cuStreamDestroy_v2, CUresult);
  return platform().destroy_stream(stream);
}

NIMBRA_EMU_EXPORT CUresult cuStreamSynchronize(CUstream stream) {
  NIMBRA_EMU_ENTRY(cuStreamSynchronize, CUresult);
  return platform().synchronize_stream(stream);
}

NIMBRA_EMU_EXPORT CUresult cuStreamQuery(CUstream stream) {
  NIMBRA_EMU_ENTRY(cuStreamQuery, CUresult);
  return platform().query_stream(stream);
}

// Takes the stream first, whereas cuEventRecord takes the event first; both pass their arguments
// on in the order received.
NIMBRA_EMU_EXPORT CUresult cuStreamWaitEvent(CUstream stream, CUevent event, unsigned int flags) {
  NIMBRA_EMU_ENTRY(cuStreamWaitEvent, CUresult);
  return platform().stream_wait_event(stream, event, flags);
}

NIMBRA_EMU_EXPORT CUresult cuEventCreate(CUevent* event, unsigned int flags) {
  NIMBRA_EMU_ENTRY(cuEventCreate, CUresult);
  return platform().create_event(flags, event);
}

NIMBRA_EMU_EXPORT CUresult cuEventRecord(CUevent event, CUstream stream) {
  NIMBRA_EMU_ENTRY(cuEventRecord, CUresult);
  return platform().record_event(event, stream);
}

NIMBRA_EMU_EXPORT CUresult cuEventSynchronize(CUevent event) {
  NIMBRA_EMU_ENTRY(cuEventSynchronize, CUresult);
  return platform().synchronize_event(event);
}

NIMBRA_EMU_EXPORT CUresult cuEventQuery(CUevent event) {
  NIMBRA_EMU_ENTRY(cuEventQuery, CUresult);
  return platform().query_event(event);
}

NIMBRA_EMU_EXPORT CUresult cuEventDestroy_v2(CUevent event) {
  NIMBRA_EMU_ENTRY(cuEventDestroy_v2, CUresult);
  return platform().destroy_event(event);
}

// Shares mem_alloc with cuMemAllocAsync. The last argument tells the two forms apart, because a
// null stream alone cannot: in CUDA it is also a valid handle, naming the default stream.
NIMBRA_EMU_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* address, std::size_t bytes) {
  NIMBRA_EMU_ENTRY(cuMemAlloc_v2, CUresult);
  return platform().mem_alloc(address, bytes, nullptr, false);
}

NIMBRA_EMU_EXPORT CUresult cuMemFree_v2(CUdeviceptr address) {
  NIMBRA_EMU_ENTRY(cuMemFree_v2, CUresult);
  return platform().mem_free(address, nullptr, false);
}

// Counted apart from cuMemAlloc_v2, so a fault armed on this entry leaves the synchronous form
// working, and the reverse.
NIMBRA_EMU_EXPORT CUresult cuMemAllocAsync(CUdeviceptr* address, std::size_t bytes,
                                           CUstream stream) {
  NIMBRA_EMU_ENTRY(cuMemAllocAsync, CUresult);
  return platform().mem_alloc(address, bytes, stream, true);
}

// Passes true even when the stream is null, so a free on the default stream is still handled as
// the asynchronous form.
NIMBRA_EMU_EXPORT CUresult cuMemFreeAsync(CUdeviceptr address, CUstream stream) {
  NIMBRA_EMU_ENTRY(cuMemFreeAsync, CUresult);
  return platform().mem_free(address, stream, true);
}

NIMBRA_EMU_EXPORT CUresult cuMemGetInfo_v2(std::size_t* free_bytes, std::size_t* total_bytes) {
  NIMBRA_EMU_ENTRY(cuMemGetInfo_v2, CUresult);
  return platform().mem_info(free_bytes, total_bytes);
}

// The D8 form sets one-byte elements, so count is also the number of bytes: a count of 4096 covers
// 4096 bytes.
NIMBRA_EMU_EXPORT CUresult cuMemsetD8_v2(CUdeviceptr address, unsigned char value,
                                         std::size_t count) {
  NIMBRA_EMU_ENTRY(cuMemsetD8_v2, CUresult);
  return platform().memset_d8(address, value, count, nullptr, false);
}

NIMBRA_EMU_EXPORT CUresult cuMemsetD8Async(CUdeviceptr address, unsigned char value,
                                           std::size_t count, CUstream stream) {
  NIMBRA_EMU_ENTRY(cuMemsetD8Async, CUresult);
  return platform().memset_d8(address, value, count, stream, true);
}

NIMBRA_EMU_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source,
                                           std::size_t bytes) {
  NIMBRA_EMU_ENTRY(cuMemcpyHtoD_v2, CUresult);
  // The trailing string repeats the entry name by hand. The macro's compile-time check covers just
  // its own argument, so a rename has to change both; the other three host copy functions work the
  // same way.
  return platform().copy_htod(destination, source, bytes, nullptr, false, "cuMemcpyHtoD_v2");
}

NIMBRA_EMU_EXPORT CUresult cuMemcpyDtoH_v2(void* destination, CUdeviceptr source,
                                           std::size_t bytes) {
  NIMBRA_EMU_ENTRY(cuMemcpyDtoH_v2, CUresult);
  return platform().copy_dtoh(destination, source, bytes, nullptr, false, "cuMemcpyDtoH_v2");
}

NIMBRA_EMU_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr destination, const void* source,
                                                std::size_t bytes, CUstream stream) {
  NIMBRA_EMU_ENTRY(cuMemcpyHtoDAsync_v2, CUresult);
  return platform().copy_htod(destination, source, bytes, stream, true, "cuMemcpyHtoDAsync_v2");
}

NIMBRA_EMU_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* destination, CUdeviceptr source,
                                                std::size_t bytes, CUstream stream) {
  NIMBRA_EMU_ENTRY(cuMemcpyDtoHAsync_v2, CUresult);
  return platform().copy_dtoh(destination, source, bytes, stream, true, "cuMemcpyDtoHAsync_v2");
}

// The one device-to-device copy exported here, so copy_dtod takes neither the synchronous flag nor
// the entry name that the host copies pass.
NIMBRA_EMU_EXPORT CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr destination, CUdeviceptr source,
                                                std::size_t bytes, CUstream stream) {
  NIMBRA_EMU_ENTRY(cuMemcpyDtoDAsync_v2, CUresult);
  return platform().copy_dtod(destination, source, bytes, stream);
}

NIMBRA_EMU_EXPORT CUresult cuMemHostAlloc(void** host, std::size_t bytes, unsigned int flags) {
  NIMBRA_EMU_ENTRY(cuMemHostAlloc, CUresult);
  return platform().host_alloc(host, bytes, flags);
}

NIMBRA_EMU_EXPORT CUresult cuMemFreeHost(void* host) {
  NIMBRA_EMU_ENTRY(cuMemFreeHost, CUresult);
  return platform().host_free(host);
}

NIMBRA_EMU_EXPORT CUresult cuMemHostRegister_v2(void* host, std::size_t bytes,
                                                unsigned int flags) {
  NIMBRA_EMU_ENTRY(cuMemHostRegister_v2, CUresult);
  return platform().host_register(host, bytes, flags);
}

NIMBRA_EMU_EXPORT CUresult cuMemHostUnregister(void* host) {
  NIMBRA_EMU_ENTRY(cuMemHostUnregister, CUresult);
  return platform().host_unregister(host);
}

// Writes a device address for host memory; the output comes first here and in the platform call,
// unlike in stream and event creation.
NIMBRA_EMU_EXPORT CUresult cuMemHostGetDevicePointer_v2(CUdeviceptr* device, void* host,
                                                        unsigned int flags) {
  NIMBRA_EMU_ENTRY(cuMemHostGetDevicePointer_v2, CUresult);
  return platform().host_device_pointer(device, host, flags);
}

NIMBRA_EMU_EXPORT CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  NIMBRA_EMU_ENTRY(cuModuleLoadData, CUresult);
  return platform().module_load(module, image);
}

NIMBRA_EMU_EXPORT CUresult cuModuleUnload(CUmodule module) {
  NIMBRA_EMU_ENTRY(cuModuleUnload, CUresult);
  return platform().module_unload(module);
}

// The name is looked up within one module, so a module has to be loaded with cuModuleLoadData
// before its functions can be asked for.
NIMBRA_EMU_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule module,
                                               const char* name) {
  NIMBRA_EMU_ENTRY(cuModuleGetFunction, CUresult);
  return platform().module_function(function, module, name);
}

// Packs the six extents into two Dim3 values. The grid counts blocks and the block counts threads,
// so grid 4,1,1 with block 256,1,1 means 1024 threads. Both params and extra are passed on,
// leaving the platform to deal with the two ways of giving kernel arguments.
NIMBRA_EMU_EXPORT CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x,
                                          unsigned int grid_y, unsigned int grid_z,
                                          unsigned int block_x, unsigned int block_y,
                                          unsigned int block_z, unsigned int shared_bytes,
                                          CUstream stream, void** params, void** extra) {
  NIMBRA_EMU_ENTRY(cuLaunchKernel, CUresult);
  return platform().launch(function, Dim3{grid_x, grid_y, grid_z},
                           Dim3{block_x, block_y, block_z}, shared_bytes, stream, params, extra);
}

// The driver's private interface tables, asked for by other CUDA libraries
// (NVRTC loads the driver and asks for one after cuInit). The emulator has
// none; answering "not supported" lets those libraries carry on without them.
NIMBRA_EMU_EXPORT CUresult cuGetExportTable(const void** table, const void* table_id) {
  NIMBRA_EMU_ENTRY(cuGetExportTable, CUresult);
  (void)table_id;
  // Clears the output before failing, so a caller that tests the pointer instead of the result
  // also sees that there is no table. A null output pointer is accepted and gives the same result.
  if (table != nullptr) *table = nullptr;
  return fail(CUDA_ERROR_NOT_SUPPORTED, "the emulated driver has no export tables");
}
