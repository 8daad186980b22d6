/*
 * Keeps the first asynchronous failure of a context and repeats it to later callers.
 */
#include "emu/cuda/context.h"

#include "common/src/sync/mutex.h"
#include "emu/cuda/control.h"

namespace nimbra::emu {

void Context::fail(CUresult code, std::string text) {
  common::MutexLock lock(mu_);
  if (sticky_.load(std::memory_order_relaxed) != 0) return;
  text_ = std::move(text);
  // Stored after the text, so whoever sees a nonzero code finds its message.
  sticky_.store(code, std::memory_order_release);
}

CUresult Context::sticky() const {
  const int code = sticky_.load(std::memory_order_acquire);
  if (code == 0) return nimbra::cuda::CUDA_SUCCESS;
  common::MutexLock lock(mu_);
  set_detail(text_);
  return static_cast<CUresult>(code);
}

}  // namespace nimbra::emu
