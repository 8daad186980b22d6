// Compiling CUDA C++ source text to PTX with NVRTC.
//
// compile_to_ptx creates a program without a name or headers, compiles it
// with the given options (none: NVRTC's default target), reads the PTX and
// destroys the program. The first failing step is the error; a failed
// compilation carries the options and the compiler's log.
//
// Thread safety: stateless; NVRTC compiles distinct programs concurrently.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/cuda/cuda_error.h"
#include "core/src/cuda/nvrtc_api.h"

namespace nimbra::core::transfer {

class NvrtcCompileError {
 public:
  enum class Step : std::uint8_t {
    kCreateProgram,
    kCompileProgram,
    kGetProgramLog,
    kGetPtx,
    kDestroyProgram,
  };

  NvrtcCompileError(Step step, cuda::nvrtcResult status, std::vector<std::string> options = {},
                    std::string log = {})
      : step_(step), status_(status), options_(std::move(options)), log_(std::move(log)) {}

  Step step() const { return step_; }
  cuda::nvrtcResult status() const { return status_; }
  const std::string& log() const { return log_; }

  // CompileProgram { status: NVRTC_ERROR_COMPILATION, options: [], log: "..." }
  // GetPtx { status: NVRTC_ERROR_INVALID_PROGRAM }
  std::string debug_text() const;

 private:
  Step step_;
  cuda::nvrtcResult status_;
  std::vector<std::string> options_;
  std::string log_;
};

std::string_view step_name(NvrtcCompileError::Step step);
// "NVRTC_ERROR_COMPILATION"; "nvrtcResult(<n>)" for a code we do not know.
std::string nvrtc_result_name(cuda::nvrtcResult result);

// The PTX text (without its terminating NUL).
[[nodiscard]] std::expected<std::string, NvrtcCompileError> compile_to_ptx(
    const cuda::NvrtcApi& api, std::string_view source, std::span<const std::string> options = {});

}  // namespace nimbra::core::transfer
