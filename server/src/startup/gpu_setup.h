// The start-up steps that go through the embedded interpreter: choosing the
// GPUs, creating a CUDA context on each through torch, and starting the CUDA
// IPC tensor registry thread.
//
// All run on the start-up thread, before the registry thread exists (after
// it, only that thread uses the interpreter). Each takes the interpreter lock
// for its own duration. Every failure is a StartupError for the process's
// one-line report; its kind tells how that line renders it.
//
// Log lines (target "nimbra_server", info):
//   "Using specified CUDA device(s): [0, 1]" or "Auto-detected {} CUDA device(s): [..]";
//   "Initialized CUDA context for device {} in {:.2}s" per device, then
//   "CUDA runtime initialized for {} device(s): [..]".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "server/src/registry/registry_handle.h"

namespace nimbra::server::startup {

struct StartupError {
  enum class Kind : std::uint8_t {
    kMessage,  // a plain message, e.g. "No CUDA devices available"
    kIoOther,  // a message wrapped as an I/O error of kind "Other"
  };
  Kind kind = Kind::kMessage;
  std::string text;

  friend bool operator==(const StartupError&, const StartupError&) = default;
};

template <class T>
using StartupResult = std::expected<T, StartupError>;

// The GPU list: `devices` as given (order and repeats kept) when non-empty;
// otherwise every index below torch.cuda.device_count() whose
// get_device_properties() succeeds, ascending. Errors: "failed to detect CUDA
// devices: {}" (kIoOther, a Python failure of the detection) and "No CUDA
// devices available" (kMessage, an empty list).
[[nodiscard]] StartupResult<std::vector<std::int32_t>> determine_gpu_list(
    std::span<const std::int32_t> devices);

// torch.cuda.init(), then per device in order: set_device(d),
// torch.empty([1], device="cuda:{d}"), synchronize(); finally set_device of
// the first device. Error: "failed to initialize python/tensor CUDA runtime:
// {}" (kIoOther). `gpus` must not be empty.
[[nodiscard]] StartupResult<void> init_cuda_contexts(std::span<const std::int32_t> gpus);

// CudaTensorRegistry::create() and RegistryHandle::spawn(). Error: "failed to
// initialize torch CUDA context: {}" (kIoOther).
[[nodiscard]] StartupResult<registry::RegistryHandle> start_cuda_registry();

}  // namespace nimbra::server::startup
