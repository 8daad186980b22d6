/*
 * Turns CUDA result codes into readable names and descriptions, and failed calls into error
 * values. Each text is looked up in turn from the loaded library, the built-in table and a generic
 * fallback, so some text comes back even when no library was loaded. The check functions are the
 * entry point: they pass success through and build an error from any other code, with both texts
 * fetched at that moment.
 */
#include "core/src/cuda/cuda_error.h"

#include <fmt/format.h>

#include "common/src/cuda/result_names.h"
#include "core/src/cuda/driver_api.h"
#include "core/src/cuda/runtime_api.h"

namespace nimbra::core::cuda {
namespace {

// The driver's own answer, when it has one.
const char* ask_driver(CUresult (*entry)(CUresult, const char**), CUresult result) {
  const char* text = nullptr;
  // With the library missing, the entry itself returns an error code, and the null answer sends
  // the caller on to the built-in table.
  if (entry(result, &text) != CUDA_SUCCESS) return nullptr;
  return text;
}

// The runtime's own answer, when the entry point exists.
const char* ask_runtime(const RuntimeApi& api, std::string_view symbol,
                        const char* (*entry)(cudaError_t), cudaError_t result) {
  // Unlike the driver's call, this one returns a bare string with no result code, so a missing
  // entry point could not be told from its answer; the load report is asked first. The symbol must
  // therefore name the same function as entry.
  if (!api.report.symbol_status(symbol)) return nullptr;
  return entry(result);
}

}  // namespace

std::string driver_result_name(const DriverApi& api, CUresult result) {
  if (const char* name = ask_driver(api.cuGetErrorName, result)) return name;
  if (auto text = driver_result_text(result)) return std::string(text->name);
  // Reached when neither source knows the code: 12345 becomes "CUresult(12345)", which keeps the
  // number for the reader.
  return fmt::format("CUresult({})", static_cast<int>(result));
}

std::string driver_result_description(const DriverApi& api, CUresult result) {
  if (const char* d = ask_driver(api.cuGetErrorString, result)) return d;
  if (auto text = driver_result_text(result)) return std::string(text->description);
  return "unrecognized error code";
}

std::string runtime_result_name(const RuntimeApi& api, cudaError_t result) {
  if (const char* name = ask_runtime(api, "cudaGetErrorName", api.cudaGetErrorName, result)) {
    return name;
  }
  if (auto text = runtime_result_text(result)) return std::string(text->name);
  return fmt::format("cudaError_t({})", static_cast<int>(result));
}

std::string runtime_result_description(const RuntimeApi& api, cudaError_t result) {
  if (const char* d = ask_runtime(api, "cudaGetErrorString", api.cudaGetErrorString, result)) {
    return d;
  }
  if (auto text = runtime_result_text(result)) return std::string(text->description);
  return "unrecognized error code";
}

DriverError DriverError::from(const DriverApi& api, CUresult code) {
  // Name and description are resolved separately, so one may come from the driver and the other
  // from the table. Both are held as strings, so the error does not need the API table afterwards.
  return DriverError(code, driver_result_name(api, code), driver_result_description(api, code));
}

std::string DriverError::display_text() const {
  return fmt::format("{}: {}", name_, description_);
}

std::string DriverError::debug_text() const {
  // The {:?} format quotes and escapes the description, so line breaks or quotes in it stay on one
  // line.
  return fmt::format("DriverError({}, {:?})", name_, description_);
}

DriverResult<void> driver_check(const DriverApi& api, CUresult result) {
  // Success returns before any lookup, so a call that worked costs no string building.
  if (result == CUDA_SUCCESS) return {};
  return std::unexpected(DriverError::from(api, result));
}

RuntimeError RuntimeError::from(const RuntimeApi& api, cudaError_t code) {
  return RuntimeError(code, runtime_result_name(api, code),
                      runtime_result_description(api, code));
}

std::string RuntimeError::display_text() const {
  return fmt::format("{}: {}", name_, description_);
}

std::string RuntimeError::debug_text() const {
  return fmt::format("RuntimeError({}, {:?})", name_, description_);
}

RuntimeResult<void> runtime_check(const RuntimeApi& api, cudaError_t result) {
  if (result == cudaSuccess) return {};
  return std::unexpected(RuntimeError::from(api, result));
}

}  // namespace nimbra::core::cuda
