/*
 * Compiles CUDA C++ source text to PTX through an NVRTC function table and reports a failure
 * together with the step it happened in. compile_to_ptx creates a program, hands it to a guard
 * that destroys it on early returns, compiles it, then fetches the PTX by asking for its size and
 * then its contents. Options and the compiler log are attached only to a compile failure, and the
 * text helpers turn step and status into the message callers show.
 */
#include "core/src/transfer/nvrtc_compile.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nimbra::core::transfer {
namespace {

using cuda::nvrtcProgram;
using cuda::nvrtcResult;
using Step = NvrtcCompileError::Step;

// Destroys the program on every path; a failed destroy after an otherwise
// successful compilation is reported by compile_to_ptx.
class Program {
 public:
  Program(const cuda::NvrtcApi& api, nvrtcProgram program) : api_(api), program_(program) {}
  ~Program() {
    if (program_ != nullptr) api_.nvrtcDestroyProgram(&program_);
  }
  // A copy would hold the same handle and destroy it a second time.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  nvrtcProgram get() const { return program_; }
  nvrtcResult destroy() {
    const nvrtcResult r = api_.nvrtcDestroyProgram(&program_);
    // Cleared even when the destroy failed, so the destructor does not try again on the same
    // handle.
    program_ = nullptr;
    return r;
  }

 private:
  const cuda::NvrtcApi& api_;
  nvrtcProgram program_;
};

}  // namespace

std::string_view step_name(NvrtcCompileError::Step step) {
  switch (step) {
    case Step::kCreateProgram: return "CreateProgram";
    case Step::kCompileProgram: return "CompileProgram";
    case Step::kGetProgramLog: return "GetProgramLog";
    case Step::kGetPtx: return "GetPtx";
    case Step::kDestroyProgram: return "DestroyProgram";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

std::string nvrtc_result_name(nvrtcResult result) {
  switch (result) {
    case cuda::NVRTC_SUCCESS: return "NVRTC_SUCCESS";
    case cuda::NVRTC_ERROR_OUT_OF_MEMORY: return "NVRTC_ERROR_OUT_OF_MEMORY";
    case cuda::NVRTC_ERROR_PROGRAM_CREATION_FAILURE: return "NVRTC_ERROR_PROGRAM_CREATION_FAILURE";
    case cuda::NVRTC_ERROR_INVALID_INPUT: return "NVRTC_ERROR_INVALID_INPUT";
    case cuda::NVRTC_ERROR_INVALID_PROGRAM: return "NVRTC_ERROR_INVALID_PROGRAM";
    case cuda::NVRTC_ERROR_INVALID_OPTION: return "NVRTC_ERROR_INVALID_OPTION";
    case cuda::NVRTC_ERROR_COMPILATION: return "NVRTC_ERROR_COMPILATION";
    case cuda::NVRTC_ERROR_BUILTIN_OPERATION_FAILURE: return "NVRTC_ERROR_BUILTIN_OPERATION_FAILURE";
    case cuda::NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION:
      return "NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION";
    case cuda::NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION:
      return "NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION";
    case cuda::NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID: return "NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID";
    case cuda::NVRTC_ERROR_INTERNAL_ERROR: return "NVRTC_ERROR_INTERNAL_ERROR";
  }
  // A code not listed above keeps its number, so 99 reads "nvrtcResult(99)".
  return fmt::format("nvrtcResult({})", static_cast<int>(result));
}

std::string NvrtcCompileError::debug_text() const {
  if (step_ != Step::kCompileProgram) {
    return fmt::format("{} {{ status: {} }}", step_name(step_), nvrtc_result_name(status_));
  }
  // {:?} quotes the log and escapes its line breaks and quotes, which keeps the message on one
  // line. The options print as a bracketed list of quoted strings.
  return fmt::format("{} {{ status: {}, options: {}, log: {:?} }}", step_name(step_),
                     nvrtc_result_name(status_), options_, log_);
}

std::expected<std::string, NvrtcCompileError> compile_to_ptx(const cuda::NvrtcApi& api,
                                                             std::string_view source,
                                                             std::span<const std::string> options) {
  // A string_view need not end in a NUL, but nvrtcCreateProgram takes a C string, hence the copy.
  const std::string text(source);
  nvrtcProgram raw = nullptr;
  if (const nvrtcResult r = api.nvrtcCreateProgram(&raw, text.c_str(), nullptr, 0, nullptr, nullptr);
      r != cuda::NVRTC_SUCCESS) {
    return std::unexpected(NvrtcCompileError(Step::kCreateProgram, r));
  }
  // The guard starts only after creation succeeded; before that there is no program to destroy.
  Program program(api, raw);

  std::vector<const char*> option_ptrs;
  // These pointers refer to the caller's strings, which must stay alive until the compile call
  // returns.
  for (const std::string& o : options) option_ptrs.push_back(o.c_str());
  if (const nvrtcResult r = api.nvrtcCompileProgram(program.get(),
                                                    static_cast<int>(option_ptrs.size()),
                                                    option_ptrs.data());
      r != cuda::NVRTC_SUCCESS) {
    std::size_t log_size = 0;
    if (const nvrtcResult lr = api.nvrtcGetProgramLogSize(program.get(), &log_size);
        lr != cuda::NVRTC_SUCCESS) {
      // Failing to fetch the log replaces the compile error: the caller sees GetProgramLog with
      // the status of the log call, not that of the compilation.
      return std::unexpected(NvrtcCompileError(Step::kGetProgramLog, lr));
    }
    // The reported log size includes the terminating NUL, which is stripped below so that it does
    // not show up escaped in debug_text.
    std::string log(log_size, '\0');
    if (log_size > 0) {
      if (const nvrtcResult lr = api.nvrtcGetProgramLog(program.get(), log.data());
          lr != cuda::NVRTC_SUCCESS) {
        return std::unexpected(NvrtcCompileError(Step::kGetProgramLog, lr));
      }
      while (!log.empty() && log.back() == '\0') log.pop_back();
    }
    return std::unexpected(NvrtcCompileError(
        Step::kCompileProgram, r, std::vector<std::string>(options.begin(), options.end()),
        std::move(log)));
  }

  std::size_t ptx_size = 0;
  if (const nvrtcResult r = api.nvrtcGetPTXSize(program.get(), &ptx_size);
      r != cuda::NVRTC_SUCCESS) {
    return std::unexpected(NvrtcCompileError(Step::kGetPtx, r));
  }
  std::string ptx(ptx_size, '\0');
  if (ptx_size > 0) {
    if (const nvrtcResult r = api.nvrtcGetPTX(program.get(), ptx.data()); r != cuda::NVRTC_SUCCESS) {
      return std::unexpected(NvrtcCompileError(Step::kGetPtx, r));
    }
  }
  // The size counts the terminating NUL.
  while (!ptx.empty() && ptx.back() == '\0') ptx.pop_back();
  // Destroyed explicitly because the destructor ignores the result. A failure here discards PTX
  // that was already fetched.
  if (const nvrtcResult r = program.destroy(); r != cuda::NVRTC_SUCCESS) {
    return std::unexpected(NvrtcCompileError(Step::kDestroyProgram, r));
  }
  return ptx;
}

}  // namespace nimbra::core::transfer
