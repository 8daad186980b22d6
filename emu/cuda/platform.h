// The emulated GPUs of this process: devices, primary contexts, streams,
// events, modules and memory. The exported driver and runtime entry points
// (driver_exports.cc, runtime_exports.cc) are thin wrappers over this class.
//
// Handles given out (CUcontext, CUstream, CUevent, CUmodule, CUfunction) are
// tagged ids, never pointers: a stale or foreign handle is refused with
// CUDA_ERROR_INVALID_HANDLE (or CUDA_ERROR_INVALID_CONTEXT for contexts)
// instead of being dereferenced. Ids are never reused.
//
// Rules the emulator enforces as a GPU would:
//  - cuInit first; a context current on the calling thread for every call
//    that allocates, copies, records or launches; a stream used by such a
//    call belongs to the current context;
//  - device addresses come only from the address space (address_space.h); a
//    host pointer where a device address belongs is CUDA_ERROR_INVALID_VALUE;
//  - asynchronous copies from and to pinned host memory run later on the
//    stream's thread; from pageable memory the source is staged before the
//    call returns, and a copy into pageable memory returns once it is done;
//  - releasing the last reference to a primary context destroys it with its
//    streams, events, modules and device allocations;
//  - an asynchronous failure is sticky in its context (context.h).
// The runtime entry points use the primary context of the calling thread's
// runtime device (cudaSetDevice, default 0), which the runtime retains once
// and never releases.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/src/cuda/cuda_types.h"
#include "common/src/sync/mutex.h"
#include "emu/cuda/address_space.h"
#include "emu/cuda/context.h"
#include "emu/cuda/kernels.h"
#include "emu/cuda/ptx.h"
#include "emu/cuda/stream.h"

namespace nimbra::emu {

using namespace nimbra::cuda;  // the C ABI types: CUresult, CUstream, ...

class Platform {
 public:
  // The process's platform: made on first use, never destroyed (stream
  // threads may still run while the process exits).
  static Platform& get();

  // ---- initialisation and devices ----
  CUresult init(unsigned int flags);
  CUresult require_init() const;
  int device_count() const;
  CUresult check_device(int device) const;
  CUresult device_name(char* name, int length, int device) const;
  CUresult device_attribute(int* value, int attribute, int device) const;
  CUresult device_total_memory(std::size_t* bytes, int device) const;
  CUresult device_pci_bus_id(char* bus_id, int length, int device) const;

  // ---- primary contexts ----
  CUresult retain_primary(int device, CUcontext* out);
  CUresult release_primary(int device);
  CUresult set_current(CUcontext context);
  CUcontext current_handle() const;
  // The calling thread's current context, live and without a sticky failure.
  CUresult current(std::shared_ptr<Context>& out) const;
  CUresult synchronize_context(const std::shared_ptr<Context>& context);
  CUresult synchronize_device(int device);

  // ---- streams and events ----
  CUresult create_stream(unsigned int flags, CUstream* out);
  CUresult destroy_stream(CUstream stream);
  CUresult synchronize_stream(CUstream stream);
  CUresult query_stream(CUstream stream);
  CUresult stream_wait_event(CUstream stream, CUevent event, unsigned int flags);
  CUresult create_event(unsigned int flags, CUevent* out);
  CUresult record_event(CUevent event, CUstream stream);
  CUresult synchronize_event(CUevent event);
  CUresult query_event(CUevent event);
  CUresult destroy_event(CUevent event);

  // ---- device memory ----
  CUresult mem_alloc(CUdeviceptr* out, std::size_t bytes, CUstream stream, bool stream_ordered);
  CUresult mem_free(CUdeviceptr address, CUstream stream, bool stream_ordered);
  CUresult mem_info(std::size_t* free_bytes, std::size_t* total_bytes);
  CUresult memset_d8(CUdeviceptr address, unsigned char value, std::size_t count,
                     CUstream stream, bool async);
  CUresult copy_htod(CUdeviceptr destination, const void* source, std::size_t bytes,
                     CUstream stream, bool async, const char* entry);
  CUresult copy_dtoh(void* destination, CUdeviceptr source, std::size_t bytes, CUstream stream,
                     bool async, const char* entry);
  CUresult copy_dtod(CUdeviceptr destination, CUdeviceptr source, std::size_t bytes,
                     CUstream stream);

  // ---- pinned host memory (driver forms; the runtime's wrap them) ----
  CUresult host_alloc(void** out, std::size_t bytes, unsigned int flags);
  CUresult host_free(void* host);
  CUresult host_register(void* host, std::size_t bytes, unsigned int flags);
  CUresult host_unregister(void* host);
  CUresult host_device_pointer(CUdeviceptr* out, void* host, unsigned int flags);

  // ---- modules and kernels ----
  CUresult module_load(CUmodule* out, const void* image);
  CUresult module_unload(CUmodule module);
  CUresult module_function(CUfunction* out, CUmodule module, const char* name);
  CUresult launch(CUfunction function, Dim3 grid, Dim3 block, unsigned int shared_bytes,
                  CUstream stream, void** params, void** extra);

  // ---- runtime API support ----
  // Makes the runtime's context of the calling thread's device current for
  // the duration of a runtime call (initialising the driver if needed).
  CUresult enter_runtime();
  CUresult set_runtime_device(int device);
  int runtime_device() const;

  // ---- emulated IPC: POSIX shared memory as device memory ----
  CUresult map_shared(int device, int fd, std::uint64_t bytes, CUdeviceptr* address,
                      void** host);
  CUresult unmap_shared(CUdeviceptr address);

  AddressSpace& space() { return *space_; }

 private:
  struct ContextEntry {
    std::shared_ptr<Context> context;
    int references = 0;
    bool runtime_reference = false;
    std::shared_ptr<Stream> null_stream;
  };
  struct ModuleEntry {
    std::shared_ptr<Context> context;
    PtxModule ptx;
    std::unordered_map<std::string, std::uint64_t> functions;  // name -> function id
  };
  struct FunctionEntry {
    std::shared_ptr<Context> context;
    std::uint64_t module = 0;
    PtxEntry entry;
    const KernelImpl* impl = nullptr;
  };

  Platform();

  CUresult context_of(CUcontext handle, std::shared_ptr<Context>& out) const;
  CUresult stream_of(CUstream handle, const std::shared_ptr<Context>& current,
                     std::shared_ptr<Stream>& out);
  CUresult any_stream(CUstream handle, std::shared_ptr<Stream>& out) const;
  CUresult event_of(CUevent handle, std::shared_ptr<Event>& out) const;
  void destroy_context(std::uint64_t id);
  CUresult retain_locked(int device, std::uint64_t& id) NIMBRA_REQUIRES(mu_);
  std::uint64_t next_id() NIMBRA_REQUIRES(mu_);

  const int device_count_;
  const std::unique_ptr<AddressSpace> space_;

  std::atomic<bool> initialized_{false};

  mutable common::Mutex mu_;
  // Guarded by mu_:
  std::uint64_t next_id_ NIMBRA_GUARDED_BY(mu_) = 1;
  std::vector<std::uint64_t> primary_ NIMBRA_GUARDED_BY(mu_);       // active context id per device, 0 when none
  std::vector<std::uint64_t> used_memory_ NIMBRA_GUARDED_BY(mu_);   // bytes allocated per device
  std::unordered_map<std::uint64_t, ContextEntry> contexts_ NIMBRA_GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, std::shared_ptr<Stream>> streams_ NIMBRA_GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, std::shared_ptr<Event>> events_ NIMBRA_GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, ModuleEntry> modules_ NIMBRA_GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, FunctionEntry> functions_ NIMBRA_GUARDED_BY(mu_);
};

}  // namespace nimbra::emu
