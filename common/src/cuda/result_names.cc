/*
 * Translates between CUDA result codes and their symbolic names, using two constant tables, one
 * for the driver API and one for the runtime API. Each public function hands its own table to one
 * of two linear searches: find_code goes from a number to its name and description, find_name from
 * a name to its number. The tables stay apart because one number has a different name in each API:
 * 201 is CUDA_ERROR_INVALID_CONTEXT in the driver and cudaErrorDeviceUninitialized in the runtime.
 * A miss gives an empty optional, with no fallback to the other table.
 */
#include "common/src/cuda/result_names.h"

#include <array>

namespace nimbra::cuda {
namespace {

// One table row. The code is a plain int, so that rows for CUresult and for cudaError_t can share
// the type. The views point at string literals, so they and the ResultText values made from them
// stay valid for the whole run.
struct Entry {
  int code;
  std::string_view name;
  // Not a key, and not unique: driver codes 200 and 300 both read "device kernel image is
  // invalid".
  std::string_view description;
};

// One row for each CUresult value in cuda_types.h, in ascending order. No compile-time check ties
// the two lists together, so a code added to the enum needs a row here too, or driver_result_text
// returns nothing for it. The array length is deduced from the rows, which is why each one spells
// out Entry. The numbers have gaps (5 is followed by 34), so a code cannot be used as an index.
constexpr std::array kDriver{
    Entry{0, "CUDA_SUCCESS", "no error"},
    Entry{1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    Entry{2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    Entry{3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    Entry{4, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    Entry{5, "CUDA_ERROR_PROFILER_DISABLED", "profiler disabled while using external profiling tool"},
    Entry{34, "CUDA_ERROR_STUB_LIBRARY", "CUDA driver is a stub library"},
    Entry{46, "CUDA_ERROR_DEVICE_UNAVAILABLE", "CUDA-capable device(s) is/are busy or unavailable"},
    Entry{100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    Entry{101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    Entry{102, "CUDA_ERROR_DEVICE_NOT_LICENSED", "device doesn't have valid Grid license"},
    Entry{200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    Entry{201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    Entry{202, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT", "context already current"},
    Entry{205, "CUDA_ERROR_MAP_FAILED", "mapping of buffer object failed"},
    Entry{206, "CUDA_ERROR_UNMAP_FAILED", "unmapping of buffer object failed"},
    Entry{208, "CUDA_ERROR_ALREADY_MAPPED", "resource already mapped"},
    Entry{209, "CUDA_ERROR_NO_BINARY_FOR_GPU", "no kernel image is available for execution on the device"},
    Entry{210, "CUDA_ERROR_ALREADY_ACQUIRED", "resource already acquired"},
    Entry{211, "CUDA_ERROR_NOT_MAPPED", "resource not mapped"},
    Entry{214, "CUDA_ERROR_ECC_UNCORRECTABLE", "uncorrectable ECC error encountered"},
    Entry{215, "CUDA_ERROR_UNSUPPORTED_LIMIT", "limit is not supported on this architecture"},
    Entry{216, "CUDA_ERROR_CONTEXT_ALREADY_IN_USE", "exclusive-thread device already in use by a different thread"},
    Entry{217, "CUDA_ERROR_PEER_ACCESS_UNSUPPORTED", "peer access is not supported between these two devices"},
    Entry{218, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    Entry{220, "CUDA_ERROR_NVLINK_UNCORRECTABLE", "uncorrectable NVLink error detected during the execution"},
    Entry{221, "CUDA_ERROR_JIT_COMPILER_NOT_FOUND", "PTX JIT compiler library not found"},
    Entry{222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION", "the provided PTX was compiled with an unsupported toolchain."},
    Entry{223, "CUDA_ERROR_JIT_COMPILATION_DISABLED", "PTX JIT compilation was disabled"},
    Entry{300, "CUDA_ERROR_INVALID_SOURCE", "device kernel image is invalid"},
    Entry{301, "CUDA_ERROR_FILE_NOT_FOUND", "file not found"},
    Entry{302, "CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND", "shared object symbol not found"},
    Entry{303, "CUDA_ERROR_SHARED_OBJECT_INIT_FAILED", "shared object initialization failed"},
    Entry{304, "CUDA_ERROR_OPERATING_SYSTEM", "OS call failed or operation not supported on this OS"},
    Entry{400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    Entry{401, "CUDA_ERROR_ILLEGAL_STATE", "the operation cannot be performed in the present state"},
    Entry{500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    Entry{600, "CUDA_ERROR_NOT_READY", "device not ready"},
    Entry{700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    Entry{701, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", "too many resources requested for launch"},
    Entry{702, "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
    Entry{704, "CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED", "peer access is already enabled"},
    Entry{705, "CUDA_ERROR_PEER_ACCESS_NOT_ENABLED", "peer access has not been enabled"},
    Entry{708, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE", "cannot set while device is active in this process"},
    Entry{709, "CUDA_ERROR_CONTEXT_IS_DESTROYED", "context is destroyed"},
    Entry{710, "CUDA_ERROR_ASSERT", "device-side assert triggered"},
    Entry{712, "CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED", "part or all of the requested memory range is already mapped"},
    Entry{713, "CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED", "pointer does not correspond to a registered memory region"},
    Entry{714, "CUDA_ERROR_HARDWARE_STACK_ERROR", "hardware stack error"},
    Entry{715, "CUDA_ERROR_ILLEGAL_INSTRUCTION", "an illegal instruction was encountered"},
    Entry{716, "CUDA_ERROR_MISALIGNED_ADDRESS", "misaligned address"},
    Entry{717, "CUDA_ERROR_INVALID_ADDRESS_SPACE", "operation not supported on global/shared address space"},
    Entry{718, "CUDA_ERROR_INVALID_PC", "invalid program counter"},
    Entry{719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    Entry{800, "CUDA_ERROR_NOT_PERMITTED", "operation not permitted"},
    Entry{801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    Entry{802, "CUDA_ERROR_SYSTEM_NOT_READY", "system not yet initialized"},
    Entry{803, "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH", "system has unsupported display driver / cuda driver combination"},
    Entry{999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

// The same arrangement for cudaError_t. It is not just kDriver under other names: codes such as 9,
// 21 and 98 are listed only here, and codes such as 202 and 704 only in kDriver. Where both tables
// list a number, the descriptions are the same text, so a change to one wording needs the same
// change in the other.
constexpr std::array kRuntime{
    Entry{0, "cudaSuccess", "no error"},
    Entry{1, "cudaErrorInvalidValue", "invalid argument"},
    Entry{2, "cudaErrorMemoryAllocation", "out of memory"},
    Entry{3, "cudaErrorInitializationError", "initialization error"},
    Entry{4, "cudaErrorCudartUnloading", "driver shutting down"},
    Entry{5, "cudaErrorProfilerDisabled", "profiler disabled while using external profiling tool"},
    Entry{9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    Entry{12, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    Entry{13, "cudaErrorInvalidSymbol", "invalid device symbol"},
    Entry{16, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    Entry{17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    Entry{21, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    Entry{34, "cudaErrorStubLibrary", "CUDA driver is a stub library"},
    Entry{35, "cudaErrorInsufficientDriver", "CUDA driver version is insufficient for CUDA runtime version"},
    Entry{36, "cudaErrorCallRequiresNewerDriver", "API call is not supported in the installed CUDA driver"},
    Entry{46, "cudaErrorDevicesUnavailable", "CUDA-capable device(s) is/are busy or unavailable"},
    Entry{98, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    Entry{100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    Entry{101, "cudaErrorInvalidDevice", "invalid device ordinal"},
    Entry{102, "cudaErrorDeviceNotLicensed", "device doesn't have valid Grid license"},
    Entry{200, "cudaErrorInvalidKernelImage", "device kernel image is invalid"},
    Entry{201, "cudaErrorDeviceUninitialized", "invalid device context"},
    Entry{205, "cudaErrorMapBufferObjectFailed", "mapping of buffer object failed"},
    Entry{206, "cudaErrorUnmapBufferObjectFailed", "unmapping of buffer object failed"},
    Entry{209, "cudaErrorNoKernelImageForDevice", "no kernel image is available for execution on the device"},
    Entry{218, "cudaErrorInvalidPtx", "a PTX JIT compilation failed"},
    Entry{222, "cudaErrorUnsupportedPtxVersion", "the provided PTX was compiled with an unsupported toolchain."},
    Entry{302, "cudaErrorSharedObjectSymbolNotFound", "shared object symbol not found"},
    Entry{303, "cudaErrorSharedObjectInitFailed", "shared object initialization failed"},
    Entry{304, "cudaErrorOperatingSystem", "OS call failed or operation not supported on this OS"},
    Entry{400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    Entry{401, "cudaErrorIllegalState", "the operation cannot be performed in the present state"},
    Entry{500, "cudaErrorSymbolNotFound", "named symbol not found"},
    Entry{600, "cudaErrorNotReady", "device not ready"},
    Entry{700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    Entry{701, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    Entry{702, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    Entry{709, "cudaErrorContextIsDestroyed", "context is destroyed"},
    Entry{712, "cudaErrorHostMemoryAlreadyRegistered", "part or all of the requested memory range is already mapped"},
    Entry{713, "cudaErrorHostMemoryNotRegistered", "pointer does not correspond to a registered memory region"},
    Entry{719, "cudaErrorLaunchFailure", "unspecified launch failure"},
    Entry{800, "cudaErrorNotPermitted", "operation not permitted"},
    Entry{801, "cudaErrorNotSupported", "operation not supported"},
    Entry{999, "cudaErrorUnknown", "unknown error"},
};

// Returns the first row with this code. Codes do not repeat within a table, so the order of the
// rows does not affect the answer. It is a template over N because the two tables differ in length
// and are therefore different array types.
template <std::size_t N>
std::optional<ResultText> find_code(const std::array<Entry, N>& table, int code) {
  for (const Entry& e : table) {
    // Copies the two views, not the characters: code 2 in kDriver gives "CUDA_ERROR_OUT_OF_MEMORY"
    // and "out of memory".
    if (e.code == code) return ResultText{e.name, e.description};
  }
  // An unlisted code, such as 7 or a negative number, ends here and is not reported as the row for
  // 999, so a caller can tell it from a real unknown error.
  return std::nullopt;
}

// The reverse search. The whole name must match, including case: "NOT_READY" does not find
// CUDA_ERROR_NOT_READY. No row has an empty name, so empty input finds nothing.
template <std::size_t N>
std::optional<int> find_name(const std::array<Entry, N>& table, std::string_view name) {
  for (const Entry& e : table) {
    // For a success name the optional holds 0, so callers must test whether it has a value, not
    // whether the number is nonzero.
    if (e.name == name) return e.code;
  }
  return std::nullopt;
}

}  // namespace

// Takes any int, so a raw result can be looked up without first being one of the declared CUresult
// values.
std::optional<ResultText> driver_result_text(int code) { return find_code(kDriver, code); }
std::optional<int> driver_result_from_name(std::string_view name) {
  return find_name(kDriver, name);
}
// The caller must know which API produced the code: 9 has a text here but none from
// driver_result_text.
std::optional<ResultText> runtime_result_text(int code) { return find_code(kRuntime, code); }
// Accepts runtime spellings only: "cudaSuccess" gives 0, while "CUDA_SUCCESS" gives an empty
// optional.
std::optional<int> runtime_result_from_name(std::string_view name) {
  return find_name(kRuntime, name);
}

}  // namespace nimbra::cuda
