// TransferBackend: how a GPU worker thread moves one task's copies.
//
// Both operations only queue work on the given stream and return; success
// means every copy was queued, not that it has finished. The caller records
// an event on the stream afterwards and waits for it. A failing operation may
// leave the copies before the failing one queued: the caller must let the
// stream drain (synchronise it) before it releases or reuses any buffer of
// the task.
//
// Ownership and threads: a backend is created by its worker thread, owned by
// that thread's runtime and used only from that thread, with that thread's
// stream, while the device's primary context is current. It is never shared.
#pragma once

#include <span>
#include <string_view>

#include "common/src/error/result.h"
#include "core/src/cuda/cuda_error.h"
#include "core/src/transfer/copy_op.h"

namespace nimbra::core::transfer {

class TransferBackend {
 public:
  virtual ~TransferBackend() = default;

  // Queues host-to-GPU copies of every descriptor.
  [[nodiscard]] virtual common::TextStatus h2d(std::span<const CopyOp> copies,
                                               cuda::CUstream stream) = 0;
  // Queues GPU-to-host copies of every descriptor.
  [[nodiscard]] virtual common::TextStatus d2h(std::span<const CopyOp> copies,
                                               cuda::CUstream stream) = 0;
  // "direct" or "kernel".
  virtual std::string_view name() const = 0;
};

}  // namespace nimbra::core::transfer
