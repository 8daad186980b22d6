// Helpers for tests that drive the emulated GPUs through the server's own
// loader (core/src/cuda): a thread-current primary context, and owners of
// streams, events and device memory that release them at scope end.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/src/cuda/cuda_error.h"
#include "core/src/cuda/driver_api.h"
#include "emu/src/control/emu_control.h"

namespace nimbra::emu::testing {

using namespace core::cuda;  // NOLINT: the C ABI names read best unqualified in tests

inline const DriverApi& driver() { return DriverApi::process(); }

// "CUDA_ERROR_X (detail)" for failure messages.
inline std::string explain(CUresult r) {
  std::string text = driver_result_name(driver(), r);
  if (auto control = EmuControl::attach()) text += " (" + control->last_detail() + ")";
  return text;
}

#define NIMBRA_ASSERT_CU(expr)                                                   \
  do {                                                                           \
    const ::nimbra::core::cuda::CUresult nimbra_r_ = (expr);                     \
    ASSERT_EQ(nimbra_r_, ::nimbra::core::cuda::CUDA_SUCCESS)                     \
        << #expr << ": " << ::nimbra::emu::testing::explain(nimbra_r_);          \
  } while (0)

// Retains a device's primary context and makes it current on this thread.
class CurrentGpu {
 public:
  explicit CurrentGpu(int device) : device_(device) {
    EXPECT_EQ(driver().cuInit(0), CUDA_SUCCESS);
    EXPECT_EQ(driver().cuDevicePrimaryCtxRetain(&context_, device), CUDA_SUCCESS);
    EXPECT_EQ(driver().cuCtxSetCurrent(context_), CUDA_SUCCESS);
  }
  ~CurrentGpu() {
    driver().cuCtxSetCurrent(nullptr);
    driver().cuDevicePrimaryCtxRelease_v2(device_);
  }
  CurrentGpu(const CurrentGpu&) = delete;
  CurrentGpu& operator=(const CurrentGpu&) = delete;
  CUcontext context() const { return context_; }

 private:
  int device_;
  CUcontext context_ = nullptr;
};

class OwnedStream {
 public:
  OwnedStream() { EXPECT_EQ(driver().cuStreamCreate(&stream_, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS); }
  ~OwnedStream() {
    if (stream_ != nullptr) driver().cuStreamDestroy_v2(stream_);
  }
  OwnedStream(const OwnedStream&) = delete;
  OwnedStream& operator=(const OwnedStream&) = delete;
  CUstream get() const { return stream_; }

 private:
  CUstream stream_ = nullptr;
};

class OwnedEvent {
 public:
  OwnedEvent() { EXPECT_EQ(driver().cuEventCreate(&event_, CU_EVENT_DISABLE_TIMING), CUDA_SUCCESS); }
  ~OwnedEvent() {
    if (event_ != nullptr) driver().cuEventDestroy_v2(event_);
  }
  OwnedEvent(const OwnedEvent&) = delete;
  OwnedEvent& operator=(const OwnedEvent&) = delete;
  CUevent get() const { return event_; }

 private:
  CUevent event_ = nullptr;
};

class DeviceBuffer {
 public:
  explicit DeviceBuffer(std::size_t bytes) {
    EXPECT_EQ(driver().cuMemAlloc_v2(&address_, bytes), CUDA_SUCCESS);
  }
  ~DeviceBuffer() {
    if (address_ != 0) driver().cuMemFree_v2(address_);
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  CUdeviceptr get() const { return address_; }

 private:
  CUdeviceptr address_ = 0;
};

}  // namespace nimbra::emu::testing
