// Keeps one reference on the gRPC library for the whole test process, so
// destroying a test's last server or channel does not shut the library down
// (which stalls for seconds while its executor threads wind down).
#include <grpc/grpc.h>
#include <gtest/gtest.h>

namespace {

class GrpcEnvironment final : public testing::Environment {
 public:
  void SetUp() override { grpc_init(); }
};

[[maybe_unused]] testing::Environment* const kGrpcEnvironment =
    testing::AddGlobalTestEnvironment(new GrpcEnvironment);

}  // namespace
