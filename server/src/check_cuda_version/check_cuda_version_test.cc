/*
 * Runs preflight on a function table whose two version queries are replaced by fakes, and compares
 * the exact error texts. The fakes are plain functions, so their answers and the driver call count
 * travel through globals that fake_api sets anew for each table. Only the latest table's answers
 * are therefore in force. The missing-library test uses a table without fakes.
 */
#include "server/src/check_cuda_version/check_cuda_version.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace nimbra::server::check_cuda_version {
namespace {

using core::cuda::cudaError_t;
using core::cuda::RuntimeApi;

// What the fake entry points answer.
int g_runtime = 0;
int g_driver = 0;
cudaError_t g_runtime_result = core::cuda::cudaSuccess;
// Shows whether preflight got as far as the driver query.
int g_driver_calls = 0;

cudaError_t fake_runtime_version(int* v) {
  *v = g_runtime;
  return g_runtime_result;
}
cudaError_t fake_driver_version(int* v) {
  ++g_driver_calls;
  *v = g_driver;
  return core::cuda::cudaSuccess;
}

// The (emulated) runtime library with the version queries replaced.
RuntimeApi fake_api(int runtime, int driver, cudaError_t runtime_result = core::cuda::cudaSuccess) {
  // A real load comes first because preflight consults the load report before it calls a pointer;
  // swapping the pointers alone would not get past that check.
  RuntimeApi api = RuntimeApi::load();
  EXPECT_TRUE(api.report.loaded());
  g_runtime = runtime;
  g_driver = driver;
  g_runtime_result = runtime_result;
  g_driver_calls = 0;
  api.cudaRuntimeGetVersion = &fake_runtime_version;
  api.cudaDriverGetVersion = &fake_driver_version;
  return api;
}

// Spelled out again rather than shared, so a change of the wording in the implementation fails
// these tests.
constexpr std::string_view kRemedy = "Rebuild with the matching cuda feature or fix LD_LIBRARY_PATH/CUDA_HOME.";

TEST(CudaPreflight, AcceptsTheBuildsMajorReleaseFromItsMinorOn) {
  struct Case {
    int runtime;
    const char* label;  // empty: accepted
  };
  // Both edges of the range from each side: 12080 and 12999 pass, 12079 and 13000 do not.
  const Case cases[] = {
      {12080, ""}, {12999, ""}, {12090, ""},
      {12079, "12.7 (12079)"}, {13000, "13.0 (13000)"}, {11080, "11.8 (11080)"}, {0, "0.0 (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    const RuntimeApi api = fake_api(c.runtime, 12020);  // an older driver only shows in the log
    const auto outcome = preflight(api);
    if (std::string_view(c.label).empty()) {
      // The streamed error() is evaluated only when the expectation fails, which is when an error
      // exists.
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message, std::string("CUDA runtime mismatch: build=12.8 (12080), runtime=") +
                                             c.label + ". " + std::string(kRemedy));
    }
    // Holds for rejected runtimes too, since the range is checked after both queries.
    EXPECT_EQ(g_driver_calls, 1);
  }
}

TEST(CudaPreflight, AFailedRuntimeQueryNamesItsErrorAndSkipsTheDriver) {
  const RuntimeApi api = fake_api(12080, 12080, core::cuda::cudaErrorInsufficientDriver);
  const auto outcome = preflight(api);
  ASSERT_FALSE(outcome.has_value());
  // Only the start is compared, as the description after the colon comes from outside this module;
  // rfind from position 0 matches nowhere but at the start.
  EXPECT_EQ(outcome.error().message.rfind(
                "CUDA preflight failed: build=12.8 (12080), version query returned cudaErrorInsufficientDriver: ", 0),
            0u)
      << outcome.error().message;
  EXPECT_EQ(g_driver_calls, 0);
}

TEST(CudaPreflight, AMissingRuntimeLibraryIsAMismatch) {
  // No library has this name, so preflight must stop at the symbol check, before calling any entry
  // point.
  constexpr std::string_view kNowhere[] = {"libnimbra-no-such-cudart.so.12"};
  const RuntimeApi api = RuntimeApi::load(kNowhere);
  const auto outcome = preflight(api);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message,
            "CUDA runtime mismatch: build=12.8 (12080), failed to load runtime symbols. " + std::string(kRemedy));
}

TEST(CudaPreflight, VersionLabels) {
  EXPECT_EQ(version_label(12080), "12.8 (12080)");
  EXPECT_EQ(version_label(12040), "12.4 (12040)");
  // -1 - 12080 is -12081, which wraps to a huge unsigned value and so falls outside the range.
  EXPECT_FALSE(runtime_version_accepted(-1));
}

}  // namespace
}  // namespace nimbra::server::check_cuda_version
