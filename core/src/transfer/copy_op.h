// CopyOp: one copy between GPU memory and pinned host memory.
//
// The direction is not part of the descriptor: it is the backend operation
// that is called (TransferBackend::h2d or d2h). The host side is given twice,
// as the host's virtual address and as the device-mapped address of the same
// pinned bytes; each backend uses the one its copy engine needs.
//
// A plain value.
#pragma once

#include <cstdint>

namespace nimbra::core::transfer {

struct CopyOp {
  std::uint64_t gpu_ptr = 0;          // device address inside a registered KV layer
  std::uint64_t host_ptr = 0;         // host virtual address of the pinned side
  std::uint64_t host_device_ptr = 0;  // the same pinned bytes as the device sees them
  std::uint64_t size = 0;             // bytes

  friend bool operator==(const CopyOp&, const CopyOp&) = default;
};

}  // namespace nimbra::core::transfer
