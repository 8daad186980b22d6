/*
 * Fills the runtime table by opening the first candidate that loads and binding each entry by its
 * own name; process() keeps one such table for all callers.
 */
#include "core/src/cuda/runtime_api.h"

namespace nimbra::core::cuda {

RuntimeApi RuntimeApi::load(std::span<const std::string_view> candidates) {
  RuntimeApi api{};
  EntryBinder<RuntimeApi> binder(api.report, "the CUDA runtime library", candidates);
  auto bind = [&binder](auto& slot, const char* symbol) {
    // The first code goes to stubs when no library loaded, the second when the library lacks this
    // symbol.
    binder.bind<cudaErrorSharedObjectInitFailed, cudaErrorSharedObjectSymbolNotFound>(slot,
                                                                                      symbol);
  };
// Stringizing the member name keeps slot and symbol from drifting apart.
#define NIMBRA_BIND_(entry) bind(api.entry, #entry)
  NIMBRA_BIND_(cudaRuntimeGetVersion);
  NIMBRA_BIND_(cudaDriverGetVersion);
  NIMBRA_BIND_(cudaGetErrorName);
  NIMBRA_BIND_(cudaGetErrorString);
  NIMBRA_BIND_(cudaGetDeviceCount);
  NIMBRA_BIND_(cudaSetDevice);
  NIMBRA_BIND_(cudaGetDevice);
  NIMBRA_BIND_(cudaDeviceSynchronize);
  NIMBRA_BIND_(cudaHostAlloc);
  NIMBRA_BIND_(cudaFreeHost);
  NIMBRA_BIND_(cudaHostRegister);
  NIMBRA_BIND_(cudaHostUnregister);
  NIMBRA_BIND_(cudaHostGetDevicePointer);
#undef NIMBRA_BIND_
  return api;
}

const RuntimeApi& RuntimeApi::process() {
  // Initialized once on first use, even with concurrent callers; a failed load is kept and not
  // retried.
  static const RuntimeApi api = load();
  return api;
}

}  // namespace nimbra::core::cuda
