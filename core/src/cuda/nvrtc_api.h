// NVRTC, the run-time CUDA C++ compiler, as a table of entry points loaded by
// name at run time (never linked, so building needs no CUDA toolkit).
//
// A missing library or symbol makes the entry return NVRTC_ERROR_INTERNAL_ERROR
// (nvrtcGetErrorString: "<entry point unavailable>"); report() says which.
// Thread safety: immutable after load(); NVRTC's entry points are thread-safe
// for distinct programs.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/src/cuda/cuda_error.h"
#include "core/src/cuda/entry_table.h"

namespace nimbra::core::cuda {

// Where NVRTC is looked for, in order. The PTX a compiler emits can only be
// loaded by a driver at least as new as that compiler, so the CUDA 12 compiler
// (whose PTX every CUDA 12 and 13 driver accepts) comes before the CUDA 13
// one, then whatever unversioned library the search path or the default
// toolkit location offers.
inline constexpr std::string_view kNvrtcLibraryNames[] = {
    "libnvrtc.so.12",
    "libnvrtc.so.13",
    "libnvrtc.so",
    "/usr/local/cuda/lib64/libnvrtc.so",
};

struct NvrtcApi {
  nvrtcResult (*nvrtcVersion)(int* major, int* minor);
  const char* (*nvrtcGetErrorString)(nvrtcResult result);
  nvrtcResult (*nvrtcCreateProgram)(nvrtcProgram* program, const char* source, const char* name,
                                    int header_count, const char* const* headers,
                                    const char* const* include_names);
  nvrtcResult (*nvrtcDestroyProgram)(nvrtcProgram* program);
  nvrtcResult (*nvrtcCompileProgram)(nvrtcProgram program, int option_count,
                                     const char* const* options);
  nvrtcResult (*nvrtcGetProgramLogSize)(nvrtcProgram program, std::size_t* size);
  nvrtcResult (*nvrtcGetProgramLog)(nvrtcProgram program, char* log);
  nvrtcResult (*nvrtcGetPTXSize)(nvrtcProgram program, std::size_t* size);
  nvrtcResult (*nvrtcGetPTX)(nvrtcProgram program, char* ptx);

  LoadReport report;

  static NvrtcApi load(std::span<const std::string_view> candidates = kNvrtcLibraryNames);
  // The process-wide table, loaded from kNvrtcLibraryNames on first use.
  static const NvrtcApi& process();
};

}  // namespace nimbra::core::cuda
