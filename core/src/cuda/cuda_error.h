// Names and texts of CUDA results, and the error values that carry them.
//
// Names come from the loaded library (cuGetErrorName, cudaGetErrorName) when
// it can answer, otherwise from our own tables (common/src/cuda/result_names.h), otherwise
// "CUresult(<n>)" / "cudaError_t(<n>)". Thread-safe.
//
// The C ABI names (CUresult, CUstream, CUDA_SUCCESS, ...) are declared once in
// common/src/cuda/cuda_types.h, shared with the emulator; this header brings
// them into core::cuda, where the loader and its users name them.
#pragma once

#include <expected>
#include <string>

#include "common/src/cuda/cuda_types.h"

namespace nimbra::core::cuda {

using namespace ::nimbra::cuda;  // NOLINT: the C ABI names, as if declared here

struct DriverApi;
struct RuntimeApi;

std::string driver_result_name(const DriverApi& api, CUresult result);
std::string driver_result_description(const DriverApi& api, CUresult result);
std::string runtime_result_name(const RuntimeApi& api, cudaError_t result);
std::string runtime_result_description(const RuntimeApi& api, cudaError_t result);

// A failed driver call: the result with its name and description as the
// driver gave them when the error was made.
class DriverError {
 public:
  static DriverError from(const DriverApi& api, CUresult code);

  CUresult code() const { return code_; }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }

  // "CUDA_ERROR_INVALID_VALUE: invalid argument"
  std::string display_text() const;
  // DriverError(CUDA_ERROR_INVALID_VALUE, "invalid argument")
  std::string debug_text() const;

  friend bool operator==(const DriverError& a, const DriverError& b) { return a.code_ == b.code_; }

 private:
  DriverError(CUresult code, std::string name, std::string description)
      : code_(code), name_(std::move(name)), description_(std::move(description)) {}

  CUresult code_;
  std::string name_;
  std::string description_;
};

template <class T>
using DriverResult = std::expected<T, DriverError>;

// Success for CUDA_SUCCESS, otherwise the DriverError of `result`.
[[nodiscard]] DriverResult<void> driver_check(const DriverApi& api, CUresult result);

// A failed runtime call, as DriverError.
class RuntimeError {
 public:
  static RuntimeError from(const RuntimeApi& api, cudaError_t code);

  cudaError_t code() const { return code_; }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }

  // "cudaErrorMemoryAllocation: out of memory"
  std::string display_text() const;
  // RuntimeError(cudaErrorMemoryAllocation, "out of memory")
  std::string debug_text() const;

  friend bool operator==(const RuntimeError& a, const RuntimeError& b) {
    return a.code_ == b.code_;
  }

 private:
  RuntimeError(cudaError_t code, std::string name, std::string description)
      : code_(code), name_(std::move(name)), description_(std::move(description)) {}

  cudaError_t code_;
  std::string name_;
  std::string description_;
};

template <class T>
using RuntimeResult = std::expected<T, RuntimeError>;

[[nodiscard]] RuntimeResult<void> runtime_check(const RuntimeApi& api, cudaError_t result);

}  // namespace nimbra::core::cuda
