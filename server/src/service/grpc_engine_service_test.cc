// The service's own frame, without an engine: the calls that never reach
// the engine, and a broken invariant met inside a call.
#include "server/src/service/grpc_engine_service.h"

#include <chrono>
#include <future>
#include <vector>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "common/src/runtime/mpsc.h"
#include "common/src/runtime/runtime.h"

namespace nimbra::server::service {
namespace {

namespace rt = common::rt;

// A registry handle whose thread has ended: every command finds it gone.
registry::RegistryHandle gone_registry() {
  // The receiver is moved into an inner scope and destroyed at its closing brace, so the handle
  // keeps a sender with no one left at the other end. A registration sent through it ends in the
  // "cuda-registry thread is gone" fault that one test below expects.
  auto channel = rt::mpsc::channel<registry::RegistryCommand>(4);
  { auto receiver = std::move(channel.second); }
  return registry::RegistryHandle(std::move(channel.first));
}

std::shared_ptr<metric::SharedHllTracker> tracker() {
  const std::vector<common::hll::HllWindow> windows = {{"15m", std::chrono::minutes(15)}};
  return std::make_shared<metric::SharedHllTracker>(windows, 8);
}

// Calls `method` and waits for its answer.
template <class M, class Call>
proto::Outcome<M> answer_of(Call call) {
  // The callback may run on a runtime worker, so the answer crosses threads through a promise on
  // this stack frame. Blocking on the future keeps that promise alive until the answer is set. A
  // method that never answers hangs the test, and a second answer would make set_value throw.
  std::promise<proto::Outcome<M>> promise;
  auto future = promise.get_future();
  call([&promise](proto::Outcome<M> outcome) { promise.set_value(std::move(outcome)); });
  return future.get();
}

class GrpcEngineServiceTest : public ::testing::Test {
 protected:
  // Declared before the service, so it is built first and destroyed last; the service keeps a
  // plain reference to it.
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2}};
  rt::ShutdownSignal shutdown_;
  // The engine is null, so a test may only take paths that finish before the engine is used.
  std::shared_ptr<GrpcEngineService> service_ =
      GrpcEngineService::create(nullptr, gone_registry(), shutdown_, tracker(), runtime_);
};

TEST_F(GrpcEngineServiceTest, HealthAnswersOk) {
  auto outcome = answer_of<HealthResponse>(
      [&](auto done) { service_->health(proto::Request<HealthRequest>{}, std::move(done)); });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->message.status().ok());
  EXPECT_EQ(outcome->message.status().message(), "");
}

TEST_F(GrpcEngineServiceTest, ShutdownAnswersAtOnceAndIsSeenByLaterWaiters) {
  // The second round shows that a repeated request is answered OK like the first, although
  // shutdown has already been triggered.
  for (int i = 0; i < 2; ++i) {
    auto outcome = answer_of<ShutdownResponse>(
        [&](auto done) { service_->shutdown(proto::Request<ShutdownRequest>{}, std::move(done)); });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->message.status().ok());
  }
  // A task that only starts waiting now still sees the request.
  EXPECT_TRUE(shutdown_.wait_blocking_for(std::chrono::seconds(0)));
}

TEST_F(GrpcEngineServiceTest, ABrokenInvariantEndsOnlyThatCallWithInternal) {
  RegisterContextRequest request;
  request.set_instance_id("w0");
  // The version must equal the server's, or the call ends in FAILED_PRECONDITION before it gets to
  // the registry.
  request.set_client_version(std::string(kServerVersion));
  request.set_num_layers(1);
  request.set_tp_size(1);
  request.set_world_size(1);
  // Each per-layer list gets one entry to agree with num_layers 1, so that the request passes its
  // checks and the failure comes from the registry.
  request.add_layer_names("k");
  request.add_wrapper_bytes("handle");
  request.add_layer_ids(0);
  request.add_num_blocks(1);
  request.add_bytes_per_block(512);
  request.add_kv_stride_bytes(0);
  request.add_segments(1);
  auto outcome = answer_of<RegisterContextResponse>([&](auto done) {
    service_->register_context_batch(proto::Request<RegisterContextRequest>{request, {}}, std::move(done));
  });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(outcome.error().error_message(), "cuda-registry thread is gone");

  // The service goes on answering.
  auto health = answer_of<HealthResponse>(
      [&](auto done) { service_->health(proto::Request<HealthRequest>{}, std::move(done)); });
  EXPECT_TRUE(health.has_value());
}

TEST_F(GrpcEngineServiceTest, RequestChecksComeBeforeAnyWork) {
  RegisterContextRequest request;  // empty client version: checked first
  // The request carries this device id and no instance id as well, yet the version mismatch is
  // what gets reported, which pins the order of the checks.
  request.set_device_id(-1);
  auto refused = answer_of<RegisterContextResponse>([&](auto done) {
    service_->register_context_batch(proto::Request<RegisterContextRequest>{request, {}}, std::move(done));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error().error_message(), "Nimbra version mismatch: client=<missing> server=0.22.8");

  QueryRequest query;  // empty req_id fails before the instance is looked up
  // With the null engine a lookup of this instance could not work, so the req_id refusal has to
  // come first.
  query.set_instance_id("unknown");
  auto no_req_id = answer_of<QueryResponse>(
      [&](auto done) { service_->query_prefetch(proto::Request<QueryRequest>{query, {}}, std::move(done)); });
  ASSERT_FALSE(no_req_id.has_value());
  EXPECT_EQ(no_req_id.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(no_req_id.error().error_message(), "req_id must not be empty");
}

TEST_F(GrpcEngineServiceTest, SessionsNeedAnInstanceIdAndGetTokensInOrder) {
  std::promise<proto::SessionOutcome> refused;
  service_->session(proto::Request<SessionRequest>{}, nullptr,
                    [&refused](proto::SessionOutcome outcome) { refused.set_value(std::move(outcome)); });
  // Taking the future after the call is fine: the promise's shared state keeps the value whether
  // or not it was set earlier.
  auto refusal = refused.get_future().get();
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refusal.error().error_message(), "instance_id must not be empty");
  // A refused call must leave no entry behind.
  EXPECT_EQ(service_->sessions()->size(), 0u);

  SessionRequest open;
  open.set_instance_id("w0");
  open.set_tp_size(2);
  std::vector<proto::SessionAccepted> accepted;
  for (int i = 0; i < 2; ++i) {
    // The callback appends without a lock and nothing waits for it, so the test relies on
    // session() answering before it returns. ASSERT_TRUE leaves just the lambda, which is why the
    // count is checked again after the loop.
    service_->session(proto::Request<SessionRequest>{open, {}}, nullptr, [&accepted](proto::SessionOutcome outcome) {
      ASSERT_TRUE(outcome.has_value());
      accepted.push_back(std::move(*outcome));
    });
  }
  ASSERT_EQ(accepted.size(), 2u);
  // Both opens name the same instance, so the second takes over the entry and its token, 2, is the
  // current one. Token 1 below therefore plays the older call.
  EXPECT_EQ(service_->sessions()->token_of("w0"), 2u);
  // The older call's watcher finds itself superseded and leaves the newer
  // session (and the instance: the engine is never asked) alone.
  runtime_.block_on(session_close_watcher(service_->sessions(), nullptr, gone_registry(), "w0", 1));
  EXPECT_EQ(service_->sessions()->token_of("w0"), 2u);
}

}  // namespace
}  // namespace nimbra::server::service
