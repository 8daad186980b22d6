// Symbolic names and descriptions of CUDA driver and runtime result codes.
//
// The loader asks the loaded library first (cuGetErrorName, cudaGetErrorName);
// these tables answer when the library is missing or does not know a code,
// and they are the emulated platform's own answers. Pure data: thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace nimbra::cuda {

struct ResultText {
  std::string_view name;         // "CUDA_ERROR_INVALID_VALUE", "cudaErrorInvalidValue"
  std::string_view description;  // "invalid argument"
};

// Codes of the driver API (CUresult).
std::optional<ResultText> driver_result_text(int code);
std::optional<int> driver_result_from_name(std::string_view name);

// Codes of the runtime API (cudaError_t).
std::optional<ResultText> runtime_result_text(int code);
std::optional<int> runtime_result_from_name(std::string_view name);

}  // namespace nimbra::cuda
