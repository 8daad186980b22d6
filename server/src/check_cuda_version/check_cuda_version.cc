/*
 * Decides whether the loaded CUDA runtime fits this build and turns a failure into one line of
 * text. preflight goes through fixed steps and returns at the first that fails: runtime symbol,
 * runtime query, driver symbol, driver query, then the range check. A driver version that cannot
 * be read therefore fails the preflight, although its value plays no part in the verdict.
 */
#include "server/src/check_cuda_version/check_cuda_version.h"

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "core/src/cuda/cuda_error.h"

namespace nimbra::server::check_cuda_version {
namespace {

constexpr std::string_view kLogTarget = "nimbra_server::check_cuda_version";

constexpr std::string_view kRemedy = "Rebuild with the matching cuda feature or fix LD_LIBRARY_PATH/CUDA_HOME.";

// The loader's reason goes to the debug log alone; the returned message keeps a fixed wording.
CudaVersionError symbols_missing(const std::string& why) {
  NIMBRA_DEBUG("CUDA runtime symbol loading failed during preflight: {}", why);
  return CudaVersionError{fmt::format("CUDA runtime mismatch: build={}, failed to load runtime symbols. {}",
                                      version_label(kBuildCudaVersion), kRemedy)};
}

CudaVersionError query_failed(const core::cuda::RuntimeApi& api, core::cuda::cudaError_t result) {
  return CudaVersionError{fmt::format("CUDA preflight failed: build={}, version query returned {}",
                                      version_label(kBuildCudaVersion),
                                      core::cuda::RuntimeError::from(api, result).display_text())};
}

}  // namespace

std::string version_label(std::int32_t version) {
  // For 12080: 12080 / 1000 = 12 and 80 / 10 = 8. The last digit is lost in the dotted part (12079
  // gives 12.7), so the raw number follows.
  return fmt::format("{}.{} ({})", version / 1000, (version % 1000) / 10, version);
}

bool runtime_version_accepted(std::int32_t version) {
  // One unsigned comparison checks both ends: 12999 gives 919 and passes, 13000 gives 920 and
  // fails, and 12079 gives -1, which wraps to 4294967295 and fails.
  return static_cast<std::uint32_t>(version - kBuildCudaVersion) < 920u;
}

std::expected<void, CudaVersionError> preflight(const core::cuda::RuntimeApi& api) {
  NIMBRA_INFO("CUDA preflight: build={}, checking CUDA Runtime", version_label(kBuildCudaVersion));
  // The loader reports instead of printing, so there is nothing on standard
  // error to silence; a missing library or entry point shows in its report.
  if (auto loaded = api.report.symbol_status("cudaRuntimeGetVersion"); !loaded) {
    return std::unexpected(symbols_missing(loaded.error()));
  }
  int runtime = 0;
  if (const auto result = api.cudaRuntimeGetVersion(&runtime); result != core::cuda::cudaSuccess) {
    return std::unexpected(query_failed(api, result));
  }
  // Checked only after the runtime query, so a runtime error is reported ahead of a missing driver
  // symbol.
  if (auto loaded = api.report.symbol_status("cudaDriverGetVersion"); !loaded) {
    return std::unexpected(symbols_missing(loaded.error()));
  }
  int driver = 0;
  if (const auto result = api.cudaDriverGetVersion(&driver); result != core::cuda::cudaSuccess) {
    return std::unexpected(query_failed(api, result));
  }
  // Logged before the verdict, so a mismatch also leaves both versions in the log.
  NIMBRA_INFO("CUDA preflight: runtime={}, driver={}", version_label(runtime), version_label(driver));
  if (runtime_version_accepted(runtime)) return {};
  return std::unexpected(CudaVersionError{fmt::format("CUDA runtime mismatch: build={}, runtime={}. {}",
                                                      version_label(kBuildCudaVersion),
                                                      version_label(runtime), kRemedy)});
}

}  // namespace nimbra::server::check_cuda_version
