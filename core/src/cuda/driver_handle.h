// DriverHandle: owns one driver object (an event, a module) from the call
// that makes it until its destroy entry point, which the destructor calls
// unless release() handed the object on. The destroy result is ignored: the
// owner goes on a path that has already failed or finished.
//
//   cuda::OwnedEvent event(api);
//   if (api.cuEventCreate(event.out(), flags) != CUDA_SUCCESS) return ...;
//
// Used by one thread; not copyable.
#pragma once

#include <utility>

#include "core/src/cuda/driver_api.h"

namespace nimbra::core::cuda {

template <class Handle, CUresult (*DriverApi::*Destroy)(Handle)>
class DriverHandle {
 public:
  explicit DriverHandle(const DriverApi& api) : api_(api) {}
  ~DriverHandle() {
    if (handle_ != nullptr) (void)(api_.*Destroy)(handle_);
  }
  DriverHandle(const DriverHandle&) = delete;
  DriverHandle& operator=(const DriverHandle&) = delete;

  Handle* out() { return &handle_; }
  Handle get() const { return handle_; }
  Handle release() { return std::exchange(handle_, nullptr); }

 private:
  const DriverApi& api_;
  Handle handle_ = nullptr;
};

using OwnedEvent = DriverHandle<CUevent, &DriverApi::cuEventDestroy_v2>;
using OwnedModule = DriverHandle<CUmodule, &DriverApi::cuModuleUnload>;

}  // namespace nimbra::core::cuda
