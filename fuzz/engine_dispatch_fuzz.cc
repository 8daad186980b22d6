// Fuzz target: the nimbra.Engine dispatch, through a real gRPC server on
// loopback (started once) over a FakeEngine.
//
// Input: one selector byte (which method path, or a path the service does
// not serve), then the request body, sent as one unary call. Checked on every
// input: the call ends (no deadline), an unserved path gets UNIMPLEMENTED,
// and an OK reply decodes as the method's reply message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "fuzz/fuzz_check.h"
#include "proto/nimbra.pb.h"
#include "proto/src/codec/byte_buffer.h"
#include "proto/src/codec/wire_codec.h"
#include "proto/src/executor/thread_pool.h"
#include "proto/src/server/engine_server.h"
#include "proto/src/server/serve.h"
#include "proto/src/testing/fake_engine_for_test.h"

namespace {

using nimbra::proto::ContiguousBytes;

struct Route {
  const char* path;
  const google::protobuf::Message* reply;  // null: not served
};

// Session is left out: a unary call cannot end a stream the service keeps open.
const Route kRoutes[] = {
    {"/nimbra.Engine/RegisterContextBatch", &nimbra::RegisterContextResponse::default_instance()},
    {"/nimbra.Engine/Save", &nimbra::SaveResponse::default_instance()},
    {"/nimbra.Engine/Load", &nimbra::LoadResponse::default_instance()},
    {"/nimbra.Engine/QueryPrefetch", &nimbra::QueryResponse::default_instance()},
    {"/nimbra.Engine/Release", &nimbra::ReleaseResponse::default_instance()},
    {"/nimbra.Engine/UnregisterContext", &nimbra::UnregisterResponse::default_instance()},
    {"/nimbra.Engine/QueryBlocksForTransfer", &nimbra::QueryBlocksForTransferResponse::default_instance()},
    {"/nimbra.Engine/ReleaseTransferLock", &nimbra::ReleaseTransferLockResponse::default_instance()},
    {"/nimbra.Engine/RdmaHandshake", &nimbra::RdmaHandshakeResponse::default_instance()},
    {"/nimbra.Engine/Shutdown", &nimbra::ShutdownResponse::default_instance()},
    {"/nimbra.Engine/Health", &nimbra::HealthResponse::default_instance()},
    {"/nimbra.Engine/Health?x=1", &nimbra::HealthResponse::default_instance()},
    {"/nimbra.Engine/Nothing", nullptr},
    {"/nimbra.Other/Health", nullptr},
};

using nimbra::fuzz::check;

// Lives for the whole process (never destroyed: the fuzzer exits without
// tearing down a server whose threads may still run).
struct Harness {
  Harness()
      : pool(4), engine(std::make_shared<nimbra::proto::testing::FakeEngine>()), service(engine, pool.executor()) {
    service.set_max_decoding_message_size(nimbra::proto::kServerMessageLimit);
    service.set_max_encoding_message_size(nimbra::proto::kServerMessageLimit);
    auto serving = nimbra::proto::serve_engine("127.0.0.1:0", service);
    check(serving.has_value(), "the server did not start");
    server = std::move(serving->server);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(serving->port),
                                        grpc::InsecureChannelCredentials(), args);
    stub = std::make_unique<grpc::GenericStub>(channel);
  }

  nimbra::proto::ThreadPool pool;
  std::shared_ptr<nimbra::proto::testing::FakeEngine> engine;
  nimbra::proto::EngineServer service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
};

Harness& harness() {
  static Harness* h = new Harness();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  Harness& h = harness();

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Slice slice(data + 1, size - 1);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  h.stub->UnaryCall(&ctx, route.path, grpc::StubOptions(), &request, &response,
                    [&](grpc::Status s) { done.set_value(std::move(s)); });
  const grpc::Status status = done.get_future().get();

  check(status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED, "a call did not end");
  if (route.reply == nullptr) {
    check(status.error_code() == grpc::StatusCode::UNIMPLEMENTED, "an unserved path was not UNIMPLEMENTED");
    return 0;
  }
  if (status.ok()) {
    check(response.Valid(), "an OK reply has no message");
    const ContiguousBytes bytes(response);
    std::unique_ptr<google::protobuf::Message> reply(route.reply->New());
    check(nimbra::proto::decode_message(bytes.bytes(), *reply).has_value(), "an OK reply does not decode");
  }
  return 0;
}
