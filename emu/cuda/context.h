// One activation of a GPU's primary context.
//
// The platform (platform.h) creates a Context when a device's primary context
// is first retained and destroys it when the last retain is released; a later
// retain makes a new one, with a new handle. A Context records the first
// asynchronous failure of work queued in it (an illegal address in a kernel,
// for instance). As on a real GPU that failure is sticky: every later call
// that uses the context returns it, until the context is destroyed.
// Thread safety: all members may be used concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/src/cuda/cuda_types.h"
#include "common/src/sync/mutex.h"

namespace nimbra::emu {

using nimbra::cuda::CUresult;

class Context {
 public:
  Context(std::uint64_t id, int device) : id_(id), device_(device) {}

  std::uint64_t id() const { return id_; }
  int device() const { return device_; }

  // Records an asynchronous failure; only the first one is kept.
  void fail(CUresult code, std::string text);
  // CUDA_SUCCESS, or the recorded failure (its text goes to the caller's detail).
  CUresult sticky() const;

  // Set once the context is destroyed; handles to it are refused from then on.
  void mark_destroyed() { destroyed_.store(true, std::memory_order_release); }
  bool destroyed() const { return destroyed_.load(std::memory_order_acquire); }

 private:
  const std::uint64_t id_;
  const int device_;
  std::atomic<int> sticky_{0};
  std::atomic<bool> destroyed_{false};
  mutable common::Mutex mu_;
  std::string text_ NIMBRA_GUARDED_BY(mu_);
};

}  // namespace nimbra::emu
