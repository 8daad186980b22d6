/*
 * Runs EngineServer over real loopback connections, with a FakeEngine supplying the operations,
 * and checks what clients receive. A TestServer owns the thread pool, the fake, the service and
 * the gRPC server, and its member order and destructor keep them alive for as long as they need
 * each other. Tests reach it in three ways: generated stubs for typed calls, raw_call for
 * arbitrary message bytes, and curl-based requests where headers, framing and trailers matter.
 * Besides the answer, many tests read the fake's call counters to show whether an operation ran.
 * The last tests send pseudo-random messages and frames, then make an ordinary call to show that
 * the server still serves.
 */
#include "proto/src/server/engine_server.h"

#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include "common/src/text/client_text.h"
#include "proto/nimbra.grpc.pb.h"
#include "proto/src/codec/byte_buffer.h"
#include "proto/src/codec/wire_codec.h"
#include "proto/src/executor/thread_pool.h"
#include "proto/src/server/serve.h"
#include "proto/src/testing/fake_engine_for_test.h"
#include "proto/src/testing/fuzz_iterations_for_test.h"
#include "proto/src/testing/raw_http2_for_test.h"

namespace nimbra::proto {
namespace {

using testing::FakeEngine;
using testing::frame;
using testing::Op;
using testing::raw_post;
using testing::RawResponse;

// The encoded reply to Health and Shutdown: a status with ok set and an empty message, which the
// encoding leaves out. Wire tests compare bytes, so a field added to the fake's reply would break
// them even if stubs still accepted it.
const std::string kOkStatusBody("\x0a\x02\x08\x01", 4);

// A call that the server refuses before reading its whole body is answered
// at once and the unread rest of the request is then reset (RST_STREAM with
// NO_ERROR). curl 7.88 sometimes drops such an answer and exits with 92 when
// it was still sending; the wire tests therefore send no body on paths whose
// body is not read, and the random tests accept that exit.
bool exchange_completed(const RawResponse& r) {
  return r.curl_exit == 0 || r.curl_exit == 92;
}

// A server of the dispatch over a FakeEngine on an ephemeral loopback port.
class TestServer {
 public:
  // The initializer of service_ calls pool_->executor(), and members are initialized in
  // declaration order whatever this list says, so pool_ must stay declared above service_.
  explicit TestServer(std::size_t limit = kServerMessageLimit)
      : engine(std::make_shared<FakeEngine>()), service_(engine, pool_->executor()) {
    // Both limits take the same value and are set before serving starts, since the service reads
    // them without a lock whenever it creates a call.
    service_.set_max_decoding_message_size(limit);
    service_.set_max_encoding_message_size(limit);
    // Port 0 lets the system pick a free port, so tests can run side by side. The port actually
    // bound comes back in serving->port, and clients connect to that one.
    auto serving = serve_engine("127.0.0.1:0", service_);
    // A constructor cannot use gtest's ASSERT macros, because they return from the function.
    // Throwing makes the test fail here instead of running on without a server.
    if (!serving) throw std::runtime_error(serving.error());
    server_ = std::move(serving->server);
    port = serving->port;
  }
  // The pool's threads are joined while the engine their tasks call lives.
  ~TestServer() {
    // The server goes first: until it is down, calls still post dispatches and on_closed callbacks
    // to the pool, so destroying the pool before it would leave them an executor with no pool
    // behind it.
    stop();
    pool_.reset();
  }
  void stop() {
    // The null check makes a second stop() do nothing. ShutdownEndsOpenSessionsAndTellsTheService
    // calls it directly, and the destructor then calls it again.
    if (server_) shutdown_engine_server(*server_, std::chrono::milliseconds(0));
    server_.reset();
  }

  std::shared_ptr<grpc::Channel> channel() const {
    grpc::ChannelArguments args;
    // The value -1 removes the client's own size limits. gRPC clients by default refuse replies
    // above 4 MiB, and a refusal made by the client would hide the server's answer that the size
    // tests look for.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    // Without this, channels in one process with the same target and arguments may share a
    // connection through gRPC's global pool. A local pool gives each channel its own.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                     args);
  }

 private:
  // An optional, so that the destructor can join the threads early with reset() while engine still
  // exists. Left to member order alone, the pool would be destroyed last, after engine.
  std::optional<ThreadPool> pool_{std::in_place, 4};  // outlives the server

 public:
  // Public so that tests can read counters and adjust replies. The service holds a second
  // reference, and calls in flight hold more.
  std::shared_ptr<FakeEngine> engine;
  int port = 0;

 private:
  // Declared before server_ and therefore destroyed after it, because the service must outlive the
  // grpc::Server it is registered with.
  EngineServer service_;
  std::unique_ptr<grpc::Server> server_;
};

// A reply with zero bytes and no reply at all are different results: message holds an empty string
// in the first case and is nullopt in the second.
struct RawCallResult {
  grpc::Status status;
  std::optional<std::string> message;
};

// One unary call with arbitrary request bytes, as a gRPC client sends it.
RawCallResult raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                       const std::string& request) {
  // A generic stub sends the bytes as they are, without parsing them as a protobuf message, so a
  // test can send what a generated stub could not produce.
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // Bounds the wait below: a call that the server leaves hanging ends with DEADLINE_EXCEEDED after
  // a minute, so the test fails instead of blocking.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  // An empty request still becomes one message of length zero, not a missing message, so it
  // decodes as a request with default fields.
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) { done.set_value(s); });
  // Blocks until the callback has delivered the status. The callback and the call refer to locals
  // of this function, so it must not return earlier.
  RawCallResult r{done.get_future().get(), std::nullopt};
  if (resp.Valid()) {
    const ContiguousBytes bytes(resp);
    // Copies the bytes, because the view belongs to the ContiguousBytes object, which ends with
    // this block.
    r.message = std::string(reinterpret_cast<const char*>(bytes.bytes().data()), bytes.bytes().size());
  }
  return r;
}

TEST(EngineServer, HealthRoundTripThroughGeneratedStub) {
  TestServer server;
  auto stub = nimbra::Engine::NewStub(server.channel());
  grpc::ClientContext ctx;
  // Follows custom metadata both ways: the dispatch copies the client's headers into
  // Request::metadata, and the operation's Response::metadata comes back as initial metadata,
  // checked below as x-engine.
  ctx.AddMetadata("x-client", "abc");
  HealthResponse response;
  const grpc::Status st = stub->Health(&ctx, HealthRequest(), &response);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(response.has_status());
  EXPECT_TRUE(response.status().ok());
  EXPECT_EQ(response.status().message(), "");
  EXPECT_EQ(server.engine->calls(Op::kHealth), 1u);
  EXPECT_EQ(server.engine->last_health_metadata("x-client"), "abc");
  const auto& headers = ctx.GetServerInitialMetadata();
  auto it = headers.find("x-engine");
  ASSERT_NE(it, headers.end());
  EXPECT_EQ(std::string(it->second.data(), it->second.size()), "fake");
}

// The listener is exclusive: a second server on an address in use fails to
// bind (with gRPC's default SO_REUSEPORT it would start and share the
// connections), and the first one serves on.
TEST(EngineServer, AnAddressInUseIsRefused) {
  TestServer server;
  ThreadPool pool(1);
  EngineServer second(std::make_shared<FakeEngine>(), pool.executor());
  const std::string address = "127.0.0.1:" + std::to_string(server.port);
  // The second service gets its own engine and pool, so the health call below can only be counted
  // by the first engine if the first server answered it.
  auto serving = serve_engine(address, second);
  ASSERT_FALSE(serving.has_value());
  EXPECT_EQ(serving.error(), "failed to bind gRPC server to " + address);

  auto stub = nimbra::Engine::NewStub(server.channel());
  grpc::ClientContext ctx;
  HealthResponse response;
  EXPECT_TRUE(stub->Health(&ctx, HealthRequest(), &response).ok());
  EXPECT_EQ(server.engine->calls(Op::kHealth), 1u);
}

// A status message travels as a header: one beyond the client's metadata
// limit (8 KiB) would break the connection. The dispatch cuts it.
TEST(EngineServer, LongStatusMessagesAreCutAndTheChannelLivesOn) {
  TestServer server;
  auto stub = nimbra::Engine::NewStub(server.channel());
  // Starts at 5 bytes and grows by 2, so it stops at 1048577 bytes, just over a mebibyte.
  // Multi-byte characters matter because a cut at a byte count may land inside one.
  std::string two_byte = "echo:";
  while (two_byte.size() < (1u << 20)) two_byte += "\xC3\xA9";  // "é"
  // The 24 subtracted for the row at the bound is the text around the x characters: 9 bytes for
  // "instance ", 5 for "echo:" and 10 for " not found". The whole message is then exactly
  // kStatusMessageLimit long, which the dispatch passes uncut because it compares with <=.
  struct Row {
    const char* name;
    std::string id;
    bool cut;
  } rows[] = {
      {"ordinary", "echo:w0", false},
      // "instance " + id + " not found" is exactly the bound.
      {"at the bound", "echo:" + std::string(common::kStatusMessageLimit - 24, 'x'), false},
      {"a megabyte", "echo:" + std::string(1 << 20, 'x'), true},
      {"a megabyte of two-byte characters", two_byte, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    grpc::ClientContext ctx;
    UnregisterRequest request;
    request.set_instance_id(row.id);
    UnregisterResponse response;
    const grpc::Status st = stub->UnregisterContext(&ctx, request, &response);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    const std::string full = "instance " + row.id + " not found";
    if (row.cut) {
      EXPECT_EQ(st.error_message(), common::clip(full, common::kStatusMessageLimit));
      // A cut message also carries a mark saying so, hence the 40 bytes of slack above the limit.
      EXPECT_LE(st.error_message().size(), common::kStatusMessageLimit + 40);
    } else {
      EXPECT_EQ(st.error_message(), full);
    }
    // Reuses the same channel after each row, so a status that left the channel unusable shows up
    // at the row that caused it. A new context is needed because a ClientContext serves one call.
    grpc::ClientContext health_ctx;
    HealthResponse health;
    EXPECT_TRUE(stub->Health(&health_ctx, HealthRequest(), &health).ok());
  }
}

TEST(EngineServer, EveryUnaryMethodReachesItsOperation) {
  TestServer server;
  auto stub = nimbra::Engine::NewStub(server.channel());
  // Gives each call a fresh ClientContext, since one cannot be reused for a second call.
  auto call = [](auto&& f) {
    grpc::ClientContext ctx;
    return f(&ctx);
  };
  RegisterContextResponse reg;
  SaveResponse save;
  LoadResponse load;
  QueryResponse query;
  ReleaseResponse release;
  UnregisterResponse unreg;
  ReleaseTransferLockResponse lock;
  RdmaHandshakeResponse hs;
  ShutdownResponse shut;
  QueryRequest q;
  q.add_block_hashes("a");
  q.add_block_hashes("b");
  ReleaseTransferLockRequest lock_req;
  lock_req.set_transfer_session_id("sess");
  // QueryBlocksForTransfer is not called here because the fake drops its completion; the next test
  // covers it. Health is covered by the round-trip test above.
  EXPECT_TRUE(call([&](auto* c) { return stub->RegisterContextBatch(c, {}, &reg); }).ok());
  EXPECT_TRUE(call([&](auto* c) { return stub->Save(c, {}, &save); }).ok());
  EXPECT_TRUE(call([&](auto* c) { return stub->Load(c, {}, &load); }).ok());
  EXPECT_TRUE(call([&](auto* c) { return stub->QueryPrefetch(c, q, &query); }).ok());
  EXPECT_TRUE(call([&](auto* c) { return stub->Release(c, {}, &release); }).ok());
  EXPECT_TRUE(call([&](auto* c) { return stub->UnregisterContext(c, {}, &unreg); }).ok());
  EXPECT_TRUE(call([&](auto* c) { return stub->ReleaseTransferLock(c, lock_req, &lock); }).ok());
  EXPECT_TRUE(call([&](auto* c) { return stub->RdmaHandshake(c, {}, &hs); }).ok());
  EXPECT_TRUE(call([&](auto* c) { return stub->Shutdown(c, {}, &shut); }).ok());
  EXPECT_EQ(query.ready().hit_blocks(), 2u);
  EXPECT_EQ(lock.released_blocks(), 4u);
  EXPECT_EQ(hs.handshake_metadata(), "MMMM");
  for (Op op : {Op::kRegister, Op::kSave, Op::kLoad, Op::kQuery, Op::kRelease, Op::kUnregister,
                Op::kReleaseLock, Op::kHandshake, Op::kShutdown}) {
    SCOPED_TRACE(static_cast<int>(op));
    // A count of exactly one per operation catches a table entry bound to the wrong one: that
    // operation would show 0 and another 2. The failing Save comes after this loop so that it does
    // not disturb the count.
    EXPECT_EQ(server.engine->calls(op), 1u) << static_cast<int>(op);
  }
  // An operation's error status arrives unchanged.
  SaveRequest bad;
  bad.set_device_id(-1);
  grpc::ClientContext ctx;
  const grpc::Status st = stub->Save(&ctx, bad, &save);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "device_id -1 must be >= 0");
}

// The fake discards `done` without calling it. The destructor of UnaryDone then still holds the
// call and finishes it with INTERNAL. The context has no deadline, so without that destructor the
// client would wait here forever.
TEST(EngineServer, DroppedCompletionEndsCallWithInternal) {
  TestServer server;
  auto stub = nimbra::Engine::NewStub(server.channel());
  grpc::ClientContext ctx;
  QueryBlocksForTransferResponse r;
  const grpc::Status st = stub->QueryBlocksForTransfer(&ctx, {}, &r);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "the operation ended without a reply");
}

// ---- the wire, through a raw HTTP/2 client

struct WireCase {
  // One raw request and its expected answer. grpc_status is the number as it travels in the
  // header: 0 is OK, 3 INVALID_ARGUMENT, 12 UNIMPLEMENTED and 13 INTERNAL.
  const char* name;
  std::string path;
  std::string body;
  std::vector<std::string> headers;
  int grpc_status;
  std::optional<std::string> grpc_message;  // nullopt: no grpc-message header
  std::string response_body;
  // 0 shows that the dispatch refused the call itself. A refusal by the operation counts 1, as in
  // the refused Session case, where the engine ran and rejected the empty instance_id.
  std::size_t operations;  // operations the call must run
};

TEST(EngineServer, WireAnswersMatchTheProtocol) {
  // Two bodies the decoder must refuse: a string that is not UTF-8, and a nested layer whose
  // block_ids has a 64-bit wire type instead of a varint. The expected messages name the path to
  // the failing field, so they depend on the decoder's exact wording.
  std::string bad_utf8_save = std::string("\x0a\x02\xc3\x28", 4);
  std::string bad_wire_save = std::string("\x22\x09\x11", 3) + std::string(8, '\x01');
  const std::vector<WireCase> cases = {
      {"health", "/nimbra.Engine/Health", frame(""), {}, 0, std::nullopt, frame(kOkStatusBody), 1},
      {"shutdown", "/nimbra.Engine/Shutdown", frame(""), {}, 0, std::nullopt, frame(kOkStatusBody), 1},
      {"release has an empty reply", "/nimbra.Engine/Release", frame(""), {}, 0, std::nullopt, frame(""), 1},
      {"query string is ignored", "/nimbra.Engine/Health?x=1", frame(""), {}, 0, std::nullopt,
       frame(kOkStatusBody), 1},
      {"identity coding", "/nimbra.Engine/Health", frame(""), {"grpc-encoding: identity"}, 0, std::nullopt,
       frame(kOkStatusBody), 1},
      {"compressed replies asked for", "/nimbra.Engine/Health", frame(""), {"grpc-accept-encoding: gzip"}, 0,
       std::nullopt, frame(kOkStatusBody), 1},
      {"unknown fields only", "/nimbra.Engine/Health", frame(std::string("\x98\x06\x05", 3)), {}, 0,
       std::nullopt, frame(kOkStatusBody), 1},
      {"lower-case method", "/nimbra.Engine/health", "", {}, 12, std::nullopt, "", 0},
      {"unknown method", "/nimbra.Engine/Nope", "", {}, 12, std::nullopt, "", 0},
      {"service prefix only", "/nimbra.Engine/", "", {}, 12, std::nullopt, "", 0},
      {"other service", "/nimbra.MetaServer/HeartbeatNode", "", {}, 12, std::nullopt, "", 0},
      {"root", "/", "", {}, 12, std::nullopt, "", 0},
      {"gzip request", "/nimbra.Engine/Health", "", {"grpc-encoding: gzip"}, 12,
       "Content is compressed with `gzip` which isn't supported", "", 0},
      {"deflate request", "/nimbra.Engine/Save", "", {"grpc-encoding: deflate"}, 12,
       "Content is compressed with `deflate` which isn't supported", "", 0},
      {"compressed flag without coding", "/nimbra.Engine/Health", frame("", 1), {}, 13,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified", "", 0},
      {"empty body", "/nimbra.Engine/Health", "", {}, 13, "Missing request message.", "", 0},
      {"empty body (Shutdown)", "/nimbra.Engine/Shutdown", "", {}, 13, "Missing request message.", "", 0},
      // The core reports a body cut inside a message like an empty one.
      {"body cut in the prefix", "/nimbra.Engine/Health", std::string(3, '\0'), {}, 13,
       "Missing request message.", "", 0},
      {"body cut in the message", "/nimbra.Engine/Health", frame("abcdef").substr(0, 7), {}, 13,
       "Missing request message.", "", 0},
      {"undecodable string", "/nimbra.Engine/Save", frame(bad_utf8_save), {}, 13,
       "failed to decode Protobuf message: SaveRequest.instance_id: invalid string value: data is not UTF-8 "
       "encoded",
       "", 0},
      {"undecodable nested field", "/nimbra.Engine/Save", frame(bad_wire_save), {}, 13,
       "failed to decode Protobuf message: SaveLayer.block_ids: SaveRequest.saves: invalid wire type: "
       "SixtyFourBit (expected Varint)",
       "", 0},
      {"session refused", "/nimbra.Engine/Session", frame(""), {}, 3, "instance_id must not be empty", "", 1},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server answers the whole table and its counters keep growing, so each case compares the
    // difference across its own request.
    const std::size_t before = server.engine->total_calls();
    const RawResponse r = raw_post(server.port, c.path, c.body, c.headers);
    ASSERT_EQ(r.curl_exit, 0) << r.curl_error;
    // A gRPC failure is still HTTP 200; the outcome is carried by grpc-status.
    EXPECT_EQ(r.http_status, 200);
    EXPECT_EQ(r.header("content-type"), "application/grpc");
    EXPECT_EQ(r.header("grpc-status"), std::to_string(c.grpc_status));
    // Presence is checked apart from the value, so that a header with empty text does not pass for
    // a missing one. Paths that are not served must send no grpc-message at all.
    EXPECT_EQ(r.has_header("grpc-message"), c.grpc_message.has_value());
    if (c.grpc_message) {
      EXPECT_EQ(r.header("grpc-message"), *c.grpc_message);
    }
    EXPECT_EQ(r.body, c.response_body);
    EXPECT_EQ(server.engine->total_calls() - before, c.operations);
    if (c.grpc_message && c.grpc_message->starts_with("Content is compressed")) {
      EXPECT_EQ(r.header("grpc-accept-encoding"), "identity");  // what this server accepts
    }
  }
}

// On an error outcome the dispatch calls finish without sending response metadata or a message
// first, so the client gets the status with an empty body. The request is 11 bytes because a
// negative int32 is sign-extended to 64 bits: one key byte and a ten-byte varint.
TEST(EngineServer, OperationErrorIsTrailersOnly) {
  TestServer server;
  // device_id -1 as a standard encoder writes it.
  const std::string save = std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
  const RawResponse r = raw_post(server.port, "/nimbra.Engine/Save", frame(save));
  EXPECT_EQ(r.header("grpc-status"), "3");
  EXPECT_EQ(r.header("grpc-message"), "device_id -1 must be >= 0");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(server.engine->calls(Op::kSave), 1u);
}

// Compressed-flag values other than 0 and 1 never reach the service's checks:
// gRPC's core reads them as uncompressed and usually lets the call through;
// under load it sometimes ends the call itself with INTERNAL. Either way the
// server answers and keeps serving.
TEST(EngineServer, OtherCompressionFlagsAreReadAsUncompressed) {
  TestServer server;
  const RawResponse r = raw_post(server.port, "/nimbra.Engine/Health", frame("", 2));
  // Both outcomes are accepted for the odd flag, but the ordinary request afterwards must succeed.
  if (r.header("grpc-status") == "0") {
    EXPECT_EQ(r.body, frame(kOkStatusBody));
  } else {
    EXPECT_EQ(r.header("grpc-status"), "13");
    EXPECT_EQ(r.body, "");
  }
  const RawResponse again = raw_post(server.port, "/nimbra.Engine/Health", frame(""));
  EXPECT_EQ(again.header("grpc-status"), "0");
}

TEST(EngineServer, RequestSizeLimitIsExact) {
  TestServer server;
  // HealthRequest carrying one unknown bytes field, sized to the limit.
  auto request_of_size = [](std::size_t total) {
    // For the limit of 67108864 the payload is 67108859 bytes, and 1 + 4 + 67108859 gives the
    // limit again. The limit counts the message alone, without gRPC's five-byte frame prefix.
    const std::size_t payload = total - 1 - 4;  // key byte, four-byte length varint
    std::string m(1, '\x0a');
    std::size_t v = payload;
    // Writes the length seven bits at a time, lowest first, with the continuation bit on the first
    // three bytes: 67108859 becomes fb ff ff 1f. Four bytes hold 28 bits, which is enough for
    // lengths below 268435456.
    for (int i = 0; i < 4; ++i) {
      m.push_back(static_cast<char>((v & 0x7f) | (i < 3 ? 0x80 : 0)));
      v >>= 7;
    }
    m.append(payload, 'x');
    return m;
  };
  auto ok = raw_call(server.channel(), "/nimbra.Engine/Health", request_of_size(kServerMessageLimit));
  EXPECT_TRUE(ok.status.ok()) << ok.status.error_message();
  auto too_big = raw_call(server.channel(), "/nimbra.Engine/Health", request_of_size(kServerMessageLimit + 1));
  EXPECT_EQ(too_big.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(too_big.status.error_message(),
            "Error, decoded message length too large: found 67108865 bytes, the limit is: 67108864 bytes");
  // One call, not two: the oversized request was refused before decoding and did not reach the
  // operation.
  EXPECT_EQ(server.engine->calls(Op::kHealth), 1u);
}

TEST(EngineServer, ReplySizeLimitIsExact) {
  TestServer server(/*limit=*/106);  // status (4 bytes) + key, length and 100 bytes of metadata
  server.engine->handshake_reply_bytes = 100;
  auto at_limit = raw_call(server.channel(), "/nimbra.Engine/RdmaHandshake", "");
  EXPECT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();
  ASSERT_TRUE(at_limit.message.has_value());
  EXPECT_EQ(at_limit.message->size(), 106u);
  // Changed between calls, while no handshake is running. One more byte of metadata makes the
  // reply 4 + 1 + 1 + 101 = 107 bytes, one over the limit.
  server.engine->handshake_reply_bytes = 101;
  const RawResponse over = raw_post(server.port, "/nimbra.Engine/RdmaHandshake", frame(""));
  EXPECT_EQ(over.header("grpc-status"), "11");
  EXPECT_EQ(over.header("grpc-message"),
            "Error, encoded message length too large: found 107 bytes, the limit is: 106 bytes");
  // The response headers go out before this refusal, but no part of the oversized reply does.
  EXPECT_EQ(over.body, "");
}

TEST(EngineServer, SessionSendsHeadersAtOnceAndReportsCancel) {
  TestServer server;
  auto stub = nimbra::Engine::NewStub(server.channel());
  grpc::ClientContext ctx;
  SessionRequest request;
  request.set_instance_id("inst-1");
  request.set_tp_size(2);
  auto reader = stub->Session(&ctx, request);
  // Returns although no event is ever sent, because accepting a session sends its headers at once.
  // If they waited for the first event, this line would block.
  reader->WaitForInitialMetadata();
  ASSERT_TRUE(server.engine->wait_sessions_opened(1));
  EXPECT_EQ(server.engine->opened_instances(), std::vector<std::string>{"inst-1"});
  const auto& headers = ctx.GetServerInitialMetadata();
  ASSERT_NE(headers.find("x-session"), headers.end());
  EXPECT_EQ(server.engine->sessions_closed(), 0u);

  // Cancelling leads through OnCancel and Finish to OnDone, which posts on_closed to the pool.
  // That runs on another thread, possibly after the client has seen CANCELLED, so the test waits
  // for the count instead of reading it once.
  ctx.TryCancel();
  SessionEvent event;
  EXPECT_FALSE(reader->Read(&event));  // no message ever
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(server.engine->wait_sessions_closed(1));
}

TEST(EngineServer, SessionOnTheWireHasHeadersAndNothingElse) {
  TestServer server;
  // curl gives up after 2 s; the stream carried only the response headers.
  const std::string request = std::string("\x0a\x01i", 3);
  std::string cmd_path = "/nimbra.Engine/Session";
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/nimbra-session-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  {
    // The stream is a temporary, closed at the end of this statement, so the body is on disk
    // before curl reads it.
    std::ofstream(dir + "/body", std::ios::binary) << frame(request);
  }
  const std::string cmd = "curl -sS --http2-prior-knowledge -m 2 -H 'content-type: application/grpc' "
                          "-H 'te: trailers' --data-binary @" + dir + "/body -o " + dir + "/out -D " + dir +
                          "/head http://127.0.0.1:" + std::to_string(server.port) + cmd_path + " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  // std::system returns a wait status, from which WEXITSTATUS takes curl's own exit code.
  EXPECT_EQ(WEXITSTATUS(rc), 28);  // curl's time-out: the call stayed open
  const std::string head = testing::read_file(dir + "/head");
  EXPECT_NE(head.find("HTTP/2 200"), std::string::npos);
  EXPECT_NE(head.find("x-session: open"), std::string::npos);
  // A grpc-status would mean that the server had ended the call.
  EXPECT_EQ(head.find("grpc-status"), std::string::npos);
  EXPECT_EQ(testing::read_file(dir + "/out"), "");
  std::system(("rm -rf " + dir).c_str());
  EXPECT_TRUE(server.engine->wait_sessions_closed(1));  // the client went away
}

TEST(EngineServer, ShutdownEndsOpenSessionsAndTellsTheService) {
  TestServer server;
  auto stub = nimbra::Engine::NewStub(server.channel());
  grpc::ClientContext ctx;
  SessionRequest request;
  request.set_instance_id("inst-2");
  auto reader = stub->Session(&ctx, request);
  reader->WaitForInitialMetadata();
  // The client neither cancels nor finishes, so the server has to end the stream. on_closed can
  // still run afterwards, because stop() leaves the pool alive.
  server.stop();
  EXPECT_TRUE(server.engine->wait_sessions_closed(1));
  SessionEvent event;
  EXPECT_FALSE(reader->Read(&event));
  EXPECT_FALSE(reader->Finish().ok());
}

TEST(EngineServer, ConcurrentCallsAllComplete) {
  TestServer server;
  auto channel = server.channel();
  std::vector<std::future<grpc::Status>> calls;
  // 64 threads share one channel and make 20 calls each, 1280 in total, against a pool of 4
  // threads. The calls therefore overlap both on the connection and in the dispatch.
  for (int i = 0; i < 64; ++i) {
    calls.push_back(std::async(std::launch::async, [&channel] {
      auto stub = nimbra::Engine::NewStub(channel);
      grpc::Status last;
      // A default grpc::Status is OK, so the loop starts; it stops at the first failure and
      // returns that status.
      for (int k = 0; k < 20 && last.ok(); ++k) {
        grpc::ClientContext ctx;
        HealthResponse r;
        last = stub->Health(&ctx, HealthRequest(), &r);
      }
      return last;
    }));
  }
  for (auto& f : calls) EXPECT_TRUE(f.get().ok());
  EXPECT_EQ(server.engine->calls(Op::kHealth), 64u * 20u);
}

// Random request bytes to every unary method and to paths it does not serve:
// every call ends with its operation's answer, UNIMPLEMENTED or a decoding
// refusal, and the server keeps serving.
TEST(EngineServer, RandomRequestsNeverBreakTheServer) {
  TestServer server;
  auto channel = server.channel();
  // Session is left out because an accepted session stays open, and raw_call would wait for its
  // deadline. The last two paths are not served and must give UNIMPLEMENTED without text.
  const std::vector<std::string> methods = {
      "/nimbra.Engine/RegisterContextBatch", "/nimbra.Engine/Save", "/nimbra.Engine/Load",
      "/nimbra.Engine/QueryPrefetch", "/nimbra.Engine/Release", "/nimbra.Engine/UnregisterContext",
      "/nimbra.Engine/QueryBlocksForTransfer", "/nimbra.Engine/ReleaseTransferLock",
      "/nimbra.Engine/RdmaHandshake", "/nimbra.Engine/Shutdown", "/nimbra.Engine/Health",
      "/nimbra.Engine/Nope", "/x/y"};
  SaveRequest seed;
  seed.set_instance_id("i");
  auto* layer = seed.add_saves();
  layer->set_layer_name("l0");
  layer->add_block_ids(5);
  layer->add_block_hashes(std::string(32, 'h'));
  const std::string seed_bytes = encode_message(seed);
  // A fixed seed repeats the same requests on each run with the same iteration count, so a failure
  // can be reproduced.
  std::mt19937_64 rng(7);
  const int iterations = testing::fuzz_iterations(1500);
  for (int i = 0; i < iterations; ++i) {
    std::string request;
    // Even rounds send 0 to 47 random bytes, many of which fail to decode. Odd rounds replace one
    // byte of a valid SaveRequest, which stays close enough to well-formed to reach nested fields
    // and the operation.
    if (i % 2 == 0) {
      request.resize(rng() % 48);
      for (auto& c : request) c = static_cast<char>(rng());
    } else {
      request = seed_bytes;
      request[rng() % request.size()] = static_cast<char>(rng());
    }
    const std::string& method = methods[rng() % methods.size()];
    const RawCallResult r = raw_call(channel, method, request);
    const auto code = r.status.error_code();
    const std::string text = r.status.error_message();
    // The dropped-completion text is allowed because QueryBlocksForTransfer gives it for requests
    // that decode. INVALID_ARGUMENT is accepted from Save alone, where a changed byte can produce
    // a request that its operation rejects.
    const bool allowed =
        code == grpc::StatusCode::OK ||
        (code == grpc::StatusCode::UNIMPLEMENTED && text.empty()) ||
        (code == grpc::StatusCode::INTERNAL &&
         (text.rfind("failed to decode Protobuf message: ", 0) == 0 ||
          text == "the operation ended without a reply")) ||
        (code == grpc::StatusCode::INVALID_ARGUMENT && method == "/nimbra.Engine/Save");
    ASSERT_TRUE(allowed) << method << " -> " << code << " " << text;
  }
  auto stub = nimbra::Engine::NewStub(channel);
  grpc::ClientContext ctx;
  HealthResponse r;
  EXPECT_TRUE(stub->Health(&ctx, HealthRequest(), &r).ok());
}

// Random framing on the raw wire: the server answers every request with a
// gRPC status and keeps serving.
TEST(EngineServer, RandomFramesNeverBreakTheServer) {
  TestServer server;
  std::mt19937 rng(11);
  for (int i = 0; i < 40; ++i) {
    std::string body(rng() % 16, '\0');
    // About a quarter of the bytes are fully random and the rest are 0, 1 or 2. Small values make
    // plausible frames more likely: a flag of 0 or 1 and a short length, where uniform bytes would
    // mostly announce huge messages.
    for (auto& c : body) c = static_cast<char>(rng() % 4 == 0 ? rng() : rng() % 3);
    const RawResponse r = raw_post(server.port, i % 2 ? "/nimbra.Engine/Load" : "/nimbra.Engine/Health", body);
    ASSERT_TRUE(exchange_completed(r)) << r.curl_exit << " " << r.curl_error << " headers=" << r.headers.size();
    EXPECT_TRUE(r.has_header("grpc-status"));
  }
  // The final plain request must succeed whatever the random frames did before it.
  const RawResponse r = raw_post(server.port, "/nimbra.Engine/Health", frame(""));
  EXPECT_EQ(r.header("grpc-status"), "0");
}

}  // namespace
}  // namespace nimbra::proto
