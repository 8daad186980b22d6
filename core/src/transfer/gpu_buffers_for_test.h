// Test helpers for code that copies between emulated GPU memory and pinned
// host memory: device-mapped pinned host buffers, byte patterns, and reading
// and writing device memory synchronously. Need a current context
// (emu::testing::CurrentGpu).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/src/cuda/driver_api.h"
#include "emu/src/platform/gpu_for_test.h"

namespace nimbra::core::testing_support {

// Pinned host memory mapped for the device: its device address differs from
// its host address on the emulated platform, as it may on a GPU.
class PinnedHostBuffer {
 public:
  explicit PinnedHostBuffer(std::size_t bytes) : bytes_(bytes) {
    const auto& api = cuda::DriverApi::process();
    void* p = nullptr;
    EXPECT_EQ(api.cuMemHostAlloc(&p, bytes, cuda::CU_MEMHOSTALLOC_DEVICEMAP), cuda::CUDA_SUCCESS);
    host_ = static_cast<std::byte*>(p);
    if (host_ != nullptr) {
      EXPECT_EQ(api.cuMemHostGetDevicePointer_v2(&device_, p, 0), cuda::CUDA_SUCCESS);
    }
  }
  ~PinnedHostBuffer() {
    if (host_ != nullptr) cuda::DriverApi::process().cuMemFreeHost(host_);
  }
  PinnedHostBuffer(const PinnedHostBuffer&) = delete;
  PinnedHostBuffer& operator=(const PinnedHostBuffer&) = delete;

  std::byte* data() const { return host_; }
  std::uint64_t host_addr(std::uint64_t offset = 0) const {
    return reinterpret_cast<std::uint64_t>(host_) + offset;
  }
  std::uint64_t device_addr(std::uint64_t offset = 0) const { return device_ + offset; }
  std::size_t size() const { return bytes_; }

 private:
  std::size_t bytes_;
  std::byte* host_ = nullptr;
  cuda::CUdeviceptr device_ = 0;
};

inline std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<std::byte>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
  }
  return bytes;
}

inline std::vector<std::byte> read_device(cuda::CUdeviceptr address, std::size_t n) {
  std::vector<std::byte> bytes(n);
  EXPECT_EQ(cuda::DriverApi::process().cuMemcpyDtoH_v2(bytes.data(), address, n),
            cuda::CUDA_SUCCESS);
  return bytes;
}

inline void write_device(cuda::CUdeviceptr address, const std::vector<std::byte>& bytes) {
  EXPECT_EQ(cuda::DriverApi::process().cuMemcpyHtoD_v2(address, bytes.data(), bytes.size()),
            cuda::CUDA_SUCCESS);
}

}  // namespace nimbra::core::testing_support
