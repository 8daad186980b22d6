/*
 * Pins down what clients see of an engine error: the status code, the exact message and the lack
 * of details. It also checks that an oversized instance id is shortened in the text and that the
 * success status has an empty message.
 */
#include "server/src/service/status_mapping.h"

#include <string>

#include <gtest/gtest.h>

namespace nimbra::server::service {
namespace {

using core::EngineError;

TEST(MapEngineError, EveryKindHasItsCodeAndTheDisplayText) {
  struct Case {
    EngineError error;
    grpc::StatusCode code;
    const char* message;
  };
  // One row per factory of EngineError used here. The messages are spelled out in full, so a
  // change of wording in the error's display text fails this test.
  const Case cases[] = {
      {EngineError::instance_missing("w0"), grpc::FAILED_PRECONDITION, "instance w0 not found"},
      {EngineError::worker_missing("w0", 3), grpc::FAILED_PRECONDITION, "device 3 not found in instance w0"},
      {EngineError::invalid_argument("bad"), grpc::INVALID_ARGUMENT, "invalid argument: bad"},
      {EngineError::cuda_init("no"), grpc::INTERNAL, "failed to initialize CUDA: no"},
      {EngineError::storage("full"), grpc::INTERNAL, "storage error: full"},
      {EngineError::poisoned("instances"), grpc::INTERNAL, "internal lock poisoned: instances"},
      {EngineError::topology_mismatch("tp"), grpc::FAILED_PRECONDITION, "topology mismatch: tp"},
  };
  for (const Case& c : cases) {
    // Adds the row's message to a failure's output; the expectations in the loop would otherwise
    // not tell which row failed.
    SCOPED_TRACE(c.message);
    const grpc::Status status = map_engine_error(c.error);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(status.error_details(), "");
  }
}

TEST(MapEngineError, AMegabyteInstanceIdIsEchoedCut) {
  const std::string id(1 << 20, 'w');
  // 1 << 20 is 1048576 characters: the first 256 are kept and the suffix gives the full length.
  const std::string cut = std::string(256, 'w') + "…(truncated, 1048576 bytes)";
  EXPECT_EQ(map_engine_error(EngineError::instance_missing(id)).error_message(), "instance " + cut + " not found");
  EXPECT_EQ(map_engine_error(EngineError::worker_missing(id, 3)).error_message(),
            "device 3 not found in instance " + cut);
  // The debug text applies the same cut, with the suffix inside the quotes.
  EXPECT_EQ(EngineError::instance_missing(id).debug_text(), "InstanceMissing(\"" + cut + "\")");
}

TEST(OkResponseStatus, IsOkWithAnEmptyMessage) {
  const ResponseStatus status = ok_response_status();
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status.message(), "");
}

}  // namespace
}  // namespace nimbra::server::service
