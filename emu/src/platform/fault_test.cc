// Injected faults reach callers as the exact result, with the exact name the
// loader's helpers give it.
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/cuda/runtime_api.h"
#include "emu/src/platform/gpu_for_test.h"

namespace nimbra::emu::testing {
namespace {

using ::testing::HasSubstr;

// Checks that the emulated platform can make a chosen driver or runtime call fail on demand, and
// that the caller sees exactly the chosen result. A plan of the form ENTRY:RESULT:N is armed
// through the control handle, the entry is then called through the same loader tables that other
// code uses, and the returned code is turned into a name and compared. Armed plans and call counts
// live in the platform, not in the fixture, so TearDown clears the plans before the next test.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto attached = EmuControl::attach();
    // A fatal failure here makes GoogleTest skip the test body, which is why the bodies use
    // control_ without checking it.
    ASSERT_TRUE(attached) << "not running on the emulated platform";
    control_.emplace(*attached);
    ASSERT_EQ(driver().cuInit(0), CUDA_SUCCESS);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at the attach check, and control_ is then still empty.
    if (control_) control_->clear_faults();
  }
  std::optional<EmuControl> control_;
};

TEST_F(FaultTest, NthCallFailsWithTheChosenDriverResult) {
  CurrentGpu gpu(0);
  // Call numbers count from 1 and start at the arming: with 2, the first allocation works, the
  // second fails and the third works again.
  ASSERT_TRUE(control_->arm_fault("cuMemAlloc_v2", CUDA_ERROR_OUT_OF_MEMORY, 2));
  CUdeviceptr first = 0;
  CUdeviceptr second = 0;
  CUdeviceptr third = 0;
  NIMBRA_ASSERT_CU(driver().cuMemAlloc_v2(&first, 64));
  const CUresult r = driver().cuMemAlloc_v2(&second, 64);
  EXPECT_EQ(r, CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(second, 0u) << "an injected failure does nothing else";
  EXPECT_EQ(DriverError::from(driver(), r).name(), "CUDA_ERROR_OUT_OF_MEMORY");
  EXPECT_EQ(DriverError::from(driver(), r).debug_text(),
            "DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")");
  NIMBRA_ASSERT_CU(driver().cuMemAlloc_v2(&third, 64));
  // Only first and third hold memory; the failed call left second at 0.
  NIMBRA_ASSERT_CU(driver().cuMemFree_v2(first));
  NIMBRA_ASSERT_CU(driver().cuMemFree_v2(third));
}

// Every message a caller builds from a result can be reached: one table over
// entry points of both APIs.
TEST_F(FaultTest, EachEntryGivesTheExactName) {
  CurrentGpu gpu(0);
  struct Case {
    const char* plan;
    std::string expected_name;
    // Captureless lambdas convert to this plain pointer, and returning int lets driver and runtime
    // results share one table.
    int (*call)();
  };
  const Case cases[] = {
      {"cuStreamCreate:CUDA_ERROR_INVALID_VALUE:1", "CUDA_ERROR_INVALID_VALUE",
       [] {
         CUstream s = nullptr;
         return static_cast<int>(driver().cuStreamCreate(&s, CU_STREAM_NON_BLOCKING));
       }},
      {"cuDevicePrimaryCtxRetain:CUDA_ERROR_DEVICE_UNAVAILABLE:1", "CUDA_ERROR_DEVICE_UNAVAILABLE",
       [] {
         CUcontext c = nullptr;
         return static_cast<int>(driver().cuDevicePrimaryCtxRetain(&c, 0));
       }},
      {"cuModuleLoadData:CUDA_ERROR_INVALID_PTX:1", "CUDA_ERROR_INVALID_PTX",
       [] {
         CUmodule m = nullptr;
         return static_cast<int>(driver().cuModuleLoadData(&m, "not ptx"));
       }},
      {"cuEventSynchronize:CUDA_ERROR_LAUNCH_FAILED:1", "CUDA_ERROR_LAUNCH_FAILED",
       [] { return static_cast<int>(driver().cuEventSynchronize(nullptr)); }},
      {"cuInit:CUDA_ERROR_NO_DEVICE:1", "CUDA_ERROR_NO_DEVICE",
       [] { return static_cast<int>(driver().cuInit(0)); }},
      {"cudaRuntimeGetVersion:cudaErrorInsufficientDriver:1", "cudaErrorInsufficientDriver",
       [] {
         int v = 0;
         return static_cast<int>(RuntimeApi::process().cudaRuntimeGetVersion(&v));
       }},
      {"cudaHostAlloc:2:1", "cudaErrorMemoryAllocation",
       [] {
         void* p = nullptr;
         return static_cast<int>(RuntimeApi::process().cudaHostAlloc(&p, 64, cudaHostAllocMapped));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    ASSERT_TRUE(control_->arm_faults(c.plan)) << c.plan << ": " << control_->last_detail();
    const int result = c.call();
    // Runtime entries begin with "cuda" and driver entries such as cuInit do not, so the prefix
    // picks the API whose names apply to the number.
    const std::string name =
        std::string(c.plan).starts_with("cuda")
            ? RuntimeError::from(RuntimeApi::process(), static_cast<cudaError_t>(result)).name()
            : DriverError::from(driver(), static_cast<CUresult>(result)).name();
    EXPECT_EQ(name, c.expected_name) << c.plan;
    // The code alone proves little, since loading "not ptx" could fail by itself; the detail text
    // shows that the fault was the cause.
    EXPECT_THAT(control_->last_detail(), HasSubstr("injected fault")) << c.plan;
    control_->clear_faults();
  }
}

TEST_F(FaultTest, PlusFailsThatCallAndEveryLaterOne) {
  CurrentGpu gpu(0);
  // Created before the fault is armed and never recorded, and CUDA reports such an event as
  // complete, so a query without a fault succeeds.
  OwnedEvent event;
  ASSERT_TRUE(control_->arm_faults("cuEventQuery:CUDA_ERROR_ILLEGAL_ADDRESS:2+"));
  EXPECT_EQ(driver().cuEventQuery(event.get()), CUDA_SUCCESS);
  EXPECT_EQ(driver().cuEventQuery(event.get()), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(driver().cuEventQuery(event.get()), CUDA_ERROR_ILLEGAL_ADDRESS);
  control_->clear_faults();
  EXPECT_EQ(driver().cuEventQuery(event.get()), CUDA_SUCCESS);
}

TEST_F(FaultTest, CallsAreCounted) {
  // The count may already include calls from earlier tests in this process, so only the difference
  // is checked.
  const auto before = control_->call_count("cuDriverGetVersion");
  int version = 0;
  NIMBRA_ASSERT_CU(driver().cuDriverGetVersion(&version));
  NIMBRA_ASSERT_CU(driver().cuDriverGetVersion(&version));
  EXPECT_EQ(control_->call_count("cuDriverGetVersion"), before + 2);
}

TEST_F(FaultTest, MalformedPlansAreRefusedWithAReason) {
  struct Case {
    const char* plan;
    const char* reason;
  };
  // Each row spoils one part of the plan: the entry name, the result name, the call number (0,
  // though counting starts at 1) and the missing third field.
  const Case cases[] = {
      {"cuNoSuchEntry:CUDA_ERROR_UNKNOWN:1", "no entry point"},
      {"cuInit:CUDA_ERROR_NOPE:1", "unknown result"},
      {"cuInit:CUDA_ERROR_UNKNOWN:0", "is not a call number"},
      {"cuInit:CUDA_ERROR_UNKNOWN", "is not ENTRY:RESULT:N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    EXPECT_FALSE(control_->arm_faults(c.plan)) << c.plan;
    EXPECT_THAT(control_->last_detail(), HasSubstr(c.reason)) << c.plan;
  }
  int version = 0;
  EXPECT_EQ(driver().cuDriverGetVersion(&version), CUDA_SUCCESS) << "nothing was armed";
}

}  // namespace
}  // namespace nimbra::emu::testing
