#include "core/src/cuda/nvrtc_api.h"

#include <dlfcn.h>

#include <string>

#include <fmt/format.h>

namespace nimbra::core::cuda {
namespace {

// NVRTC opens its builtins library for each compilation and closes it again.
// Keeping one reference to it for the process life (as the rest of the CUDA
// libraries are kept, see shared_library.h) spares the reload and leaves no
// thread-local block of an unloaded library behind. Best effort: when the
// library is not beside NVRTC, NVRTC finds its own.
void keep_builtins_loaded(const NvrtcApi& api) {
  int major = 0;
  int minor = 0;
  if (api.nvrtcVersion == nullptr || api.nvrtcVersion(&major, &minor) != NVRTC_SUCCESS) return;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(api.nvrtcVersion), &info) == 0 || info.dli_fname == nullptr) return;
  const std::string path = info.dli_fname;
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  (void)dlopen(fmt::format("{}libnvrtc-builtins.so.{}.{}", dir, major, minor).c_str(),
               RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

}  // namespace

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
  keep_builtins_loaded(api);
  return api;
}

const NvrtcApi& NvrtcApi::process() {
  static const NvrtcApi api = load();
  return api;
}

}  // namespace nimbra::core::cuda
