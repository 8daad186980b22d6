// Process-wide set-up of the otel test executable: one gRPC library reference
// for the whole run (so destroying a test's last server or channel does not
// stall in the library's shutdown), and the logger on standard error at full
// detail for the otel targets, so tests can capture what is logged.
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include "common/src/logging/logging.h"

namespace {

class OtelTestEnvironment final : public testing::Environment {
 public:
  void SetUp() override {
    grpc_init();
    nimbra::common::logging::init_stderr("info,nimbra_otel=trace");
  }
};

[[maybe_unused]] testing::Environment* const kOtelTestEnvironment =
    testing::AddGlobalTestEnvironment(new OtelTestEnvironment);

}  // namespace
