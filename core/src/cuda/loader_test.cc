// The CUDA loaders: a missing library or symbol is a clear error value, never
// a crash; candidates are tried in order; names come from the library when it
// answers and from our tables otherwise. Runs on the emulated platform.
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/cuda/cuda_error.h"
#include "core/src/cuda/driver_api.h"
#include "core/src/cuda/nvrtc_api.h"
#include "core/src/cuda/runtime_api.h"

namespace nimbra::core::cuda {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// dlopen fails on this name, so a table loaded from it has nothing but stubs in its slots.
constexpr std::string_view kNoSuchLibrary[] = {"libnimbra-no-such-library.so.7"};
// A library that loads but defines none of the CUDA entry points.
constexpr std::string_view kWrongLibrary[] = {"libm.so.6"};

// Calling entries of a table that failed to load must stay legal, because each slot points to a
// stub and not to null.
TEST(DriverApiTest, MissingLibraryGivesStubsAndTheLoaderText) {
  const DriverApi api = DriverApi::load(kNoSuchLibrary);
  ASSERT_FALSE(api.report.loaded());
  const auto status = api.report.status();
  // ASSERT rather than EXPECT, since reading error() below needs a status that holds one.
  ASSERT_FALSE(status);
  // The expected text stops at the parenthesis because what follows is the loader's own reason,
  // which differs between systems.
  EXPECT_THAT(status.error(), StartsWith("cannot load the CUDA driver library: tried "
                                         "libnimbra-no-such-library.so.7 ("));
  EXPECT_FALSE(api.report.symbol_status("cuInit"));
  EXPECT_EQ(api.cuInit(0), CUDA_ERROR_SHARED_OBJECT_INIT_FAILED);
  // The stub ignores its arguments, so the variable just satisfies the signature and is not
  // written.
  CUdeviceptr address = 0;
  EXPECT_EQ(api.cuMemAlloc_v2(&address, 64), CUDA_ERROR_SHARED_OBJECT_INIT_FAILED);
  // No library to ask: the names come from our own table.
  EXPECT_EQ(driver_result_name(api, CUDA_ERROR_SHARED_OBJECT_INIT_FAILED),
            "CUDA_ERROR_SHARED_OBJECT_INIT_FAILED");
  EXPECT_EQ(DriverError::from(api, CUDA_ERROR_OUT_OF_MEMORY).display_text(),
            "CUDA_ERROR_OUT_OF_MEMORY: out of memory");
}

// A library that opens but lacks the entry points must be told apart from one that does not open,
// both in the report and in the code the stubs return.
TEST(DriverApiTest, MissingSymbolsAreNamedAndStubbed) {
  const DriverApi api = DriverApi::load(kWrongLibrary);
  ASSERT_TRUE(api.report.loaded());
  EXPECT_EQ(api.report.library_name(), "libm.so.6");
  // status() speaks of the load alone, so it succeeds here although symbols are missing;
  // symbol_status() has to be asked for each entry.
  EXPECT_TRUE(api.report.status());
  const auto status = api.report.symbol_status("cuLaunchKernel");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "libm.so.6 does not define cuLaunchKernel");
  // A superset check on three names keeps the test valid when the table gains entry points.
  EXPECT_THAT(api.report.missing_symbols(),
              ::testing::IsSupersetOf({"cuInit", "cuMemcpyHtoDAsync_v2", "cuLaunchKernel"}));
  EXPECT_EQ(api.cuLaunchKernel(nullptr, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr),
            CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND);
}

// The first name cannot be opened and the second can, so the load must go on after a failure and
// report the name that worked, without keeping the earlier failure as an error.
TEST(DriverApiTest, CandidatesAreTriedInOrder) {
  constexpr std::string_view candidates[] = {"libnimbra-no-such-library.so.7", "libcuda.so.1"};
  const DriverApi api = DriverApi::load(candidates);
  ASSERT_TRUE(api.report.status()) << api.report.status().error();
  EXPECT_EQ(api.report.library_name(), "libcuda.so.1");
  EXPECT_TRUE(api.report.missing_symbols().empty());
}

// With a working driver, known codes get their names and descriptions, while a code without a name
// falls back to the type and the number.
TEST(DriverApiTest, ProcessTableNamesResultsThroughTheDriver) {
  const DriverApi& api = DriverApi::process();
  ASSERT_TRUE(api.report.status()) << api.report.status().error();
  ASSERT_EQ(api.cuInit(0), CUDA_SUCCESS);
  EXPECT_EQ(driver_result_name(api, CUDA_ERROR_INVALID_VALUE), "CUDA_ERROR_INVALID_VALUE");
  EXPECT_EQ(driver_result_description(api, CUDA_ERROR_INVALID_VALUE), "invalid argument");
  EXPECT_EQ(driver_result_name(api, static_cast<CUresult>(12345)), "CUresult(12345)");
  const DriverError error = DriverError::from(api, CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(error.debug_text(),
            "DriverError(CUDA_ERROR_ILLEGAL_ADDRESS, \"an illegal memory access was encountered\")");
  EXPECT_TRUE(driver_check(api, CUDA_SUCCESS));
  // The failed check carries the original code, so callers can branch on it instead of parsing
  // text.
  EXPECT_EQ(driver_check(api, CUDA_ERROR_NO_DEVICE).error().code(), CUDA_ERROR_NO_DEVICE);
}

// The expected name is the first entry of kRuntimeLibraryNames, which shows that the later
// fallbacks were not needed.
TEST(RuntimeApiTest, FindsTheCuda12RuntimeFirst) {
  const RuntimeApi& api = RuntimeApi::process();
  ASSERT_TRUE(api.report.status()) << api.report.status().error();
  EXPECT_EQ(api.report.library_name(), "libcudart.so.12");
  int version = 0;
  ASSERT_EQ(api.cudaRuntimeGetVersion(&version), cudaSuccess);
  // CUDA encodes a version as major * 1000 + minor * 10, so 12080 is 12.8.
  EXPECT_EQ(version, 12080);
  EXPECT_EQ(runtime_result_name(api, cudaErrorMemoryAllocation), "cudaErrorMemoryAllocation");
  EXPECT_EQ(RuntimeError::from(api, cudaErrorInsufficientDriver).display_text(),
            "cudaErrorInsufficientDriver: CUDA driver version is insufficient for CUDA runtime "
            "version");
}

TEST(RuntimeApiTest, MissingRuntimeIsReportedNotCalled) {
  const RuntimeApi api = RuntimeApi::load(kNoSuchLibrary);
  int version = 0;
  EXPECT_EQ(api.cudaRuntimeGetVersion(&version), cudaErrorSharedObjectInitFailed);
  EXPECT_THAT(api.report.symbol_status("cudaRuntimeGetVersion").error(),
              HasSubstr("cannot load the CUDA runtime library"));
  // An entry that returns text has no way to return an error code, so its stub gives this fixed
  // string. Wrapping it in std::string compares the characters and not the pointers.
  EXPECT_EQ(std::string(api.cudaGetErrorName(cudaErrorInvalidValue)),
            "<entry point unavailable>");
  // The helpers do not trust the stub's text.
  EXPECT_EQ(runtime_result_name(api, cudaErrorInvalidValue), "cudaErrorInvalidValue");
  // A code without a known name still yields readable text when there is no library to ask.
  EXPECT_EQ(runtime_result_name(api, static_cast<cudaError_t>(4242)), "cudaError_t(4242)");
}

TEST(NvrtcApiTest, LoadsTheToolkitCompiler) {
  const NvrtcApi& api = NvrtcApi::process();
  ASSERT_TRUE(api.report.status()) << api.report.status().error();
  EXPECT_TRUE(api.report.missing_symbols().empty());
  int major = 0;
  int minor = 0;
  ASSERT_EQ(api.nvrtcVersion(&major, &minor), NVRTC_SUCCESS);
  // A lower bound, because the candidate list also accepts a CUDA 13 or an unversioned library.
  EXPECT_GE(major, 12);
}

// NvrtcApi::load gives its stubs the same result for a missing library and a missing symbol, so
// the report has to tell which it was.
TEST(NvrtcApiTest, MissingCompilerFailsEveryEntry) {
  const NvrtcApi api = NvrtcApi::load(kNoSuchLibrary);
  nvrtcProgram program = nullptr;
  EXPECT_EQ(api.nvrtcCreateProgram(&program, "", nullptr, 0, nullptr, nullptr),
            NVRTC_ERROR_INTERNAL_ERROR);
  EXPECT_THAT(api.report.status().error(), HasSubstr("cannot load NVRTC"));
}

}  // namespace
}  // namespace nimbra::core::cuda
