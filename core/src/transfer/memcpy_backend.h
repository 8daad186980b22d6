// MemcpyBackend ("direct"): one asynchronous driver copy per run of copies
// that continue each other in both GPU and host memory.
//
// The driver is given the host virtual address (the pinned host memory makes
// the copy asynchronous); the device-mapped address plays no part. A failing
// driver call ends the operation with "cuMemcpyHtoDAsync failed: {}" or
// "cuMemcpyDtoHAsync failed: {}" (the CUresult's symbolic name); ranges before
// it stay queued, ranges after it are not issued.
//
// Holds no state besides the driver table; see transfer_backend.h for the
// threading contract.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/cuda/driver_api.h"
#include "core/src/transfer/transfer_backend.h"

namespace nimbra::core::transfer {

namespace memcpy {

// A run of copies merged into one driver copy.
struct MergedRange {
  std::uint64_t gpu_ptr = 0;
  std::uint64_t host_ptr = 0;
  std::uint64_t len = 0;

  friend bool operator==(const MergedRange&, const MergedRange&) = default;
};

// Walks the copies in list order and merges a copy into the current range
// when it starts exactly where the range ends on both the GPU and the host
// side. Only the immediately following copy is compared: adjacent copies out
// of order stay apart. Lengths add without an overflow test.
std::vector<MergedRange> merge(std::span<const CopyOp> copies);

}  // namespace memcpy

class MemcpyBackend final : public TransferBackend {
 public:
  explicit MemcpyBackend(const cuda::DriverApi& api = cuda::DriverApi::process()) : api_(api) {}

  [[nodiscard]] common::TextStatus h2d(std::span<const CopyOp> copies,
                                       cuda::CUstream stream) override;
  [[nodiscard]] common::TextStatus d2h(std::span<const CopyOp> copies,
                                       cuda::CUstream stream) override;
  std::string_view name() const override { return "direct"; }

 private:
  const cuda::DriverApi& api_;
};

}  // namespace nimbra::core::transfer
