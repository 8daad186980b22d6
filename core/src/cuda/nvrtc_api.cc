#include "core/src/cuda/nvrtc_api.h"

namespace nimbra::core::cuda {

NvrtcApi NvrtcApi::load(std::span<const std::string_view> candidates) {
  NvrtcApi api{};
  EntryBinder<NvrtcApi> binder(api.report, "NVRTC", candidates);
  auto bind = [&binder](auto& slot, const char* symbol) {
    binder.bind<NVRTC_ERROR_INTERNAL_ERROR, NVRTC_ERROR_INTERNAL_ERROR>(slot, symbol);
  };
#define NIMBRA_BIND_(entry) bind(api.entry, #entry)
  NIMBRA_BIND_(nvrtcVersion);
  NIMBRA_BIND_(nvrtcGetErrorString);
  NIMBRA_BIND_(nvrtcCreateProgram);
  NIMBRA_BIND_(nvrtcDestroyProgram);
  NIMBRA_BIND_(nvrtcCompileProgram);
  NIMBRA_BIND_(nvrtcGetProgramLogSize);
  NIMBRA_BIND_(nvrtcGetProgramLog);
  NIMBRA_BIND_(nvrtcGetPTXSize);
  NIMBRA_BIND_(nvrtcGetPTX);
#undef NIMBRA_BIND_
  return api;
}

const NvrtcApi& NvrtcApi::process() {
  static const NvrtcApi api = load();
  return api;
}

}  // namespace nimbra::core::cuda
