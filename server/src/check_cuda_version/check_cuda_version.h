// The CUDA version preflight: at start-up, before anything else uses the
// CUDA runtime library, check that the one found belongs to the CUDA release
// the server was built for (12.8: runtime versions 12080 to 12999 pass; the
// driver version is only logged).
//
// Failures, as the start-up error line shows them (bare text):
//  - the runtime library or an entry point cannot be loaded: "CUDA runtime
//    mismatch: build=12.8 (12080), failed to load runtime symbols. Rebuild
//    with the matching cuda feature or fix LD_LIBRARY_PATH/CUDA_HOME."
//  - a version query returns an error: "CUDA preflight failed: build=12.8
//    (12080), version query returned <name>: <description>" (the driver
//    version is not queried when the runtime query fails);
//  - the runtime is outside the range: "CUDA runtime mismatch: build=12.8
//    (12080), runtime=12.7 (12079). Rebuild with ..." as above.
// Log target "nimbra_server::check_cuda_version": info lines with the build
// and then the runtime and driver versions, a debug line with the loader's
// text when symbols are missing.
//
// Thread safety: runs once on the start-up thread; the table is read only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/src/cuda/runtime_api.h"

namespace nimbra::server::check_cuda_version {

inline constexpr std::int32_t kBuildCudaVersion = 12080;

// The display and debug form are the bare message.
struct CudaVersionError {
  std::string message;
};

// "12.8 (12080)"
std::string version_label(std::int32_t version);

// Whether a runtime of `version` serves a build of kBuildCudaVersion.
bool runtime_version_accepted(std::int32_t version);

[[nodiscard]] std::expected<void, CudaVersionError> preflight(
    const core::cuda::RuntimeApi& api = core::cuda::RuntimeApi::process());

}  // namespace nimbra::server::check_cuda_version
