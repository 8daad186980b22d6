/*
 * Tests the MetaServer client, the peer engine client and the channel code under them over real
 * loopback connections. The servers are of three kinds: FakeMetaServer, which answers typed
 * requests; RawFakeServer, which sends back the bytes, status and metadata a lambda chooses, or
 * leaves the call hanging; and the real EngineServer over a fake engine. Client calls report
 * through callbacks, and await() blocks the test thread until the callback has delivered, so a
 * test body reads as a plain sequence. The clients run on the fixture's thread pool, which
 * outlives the servers and clients local to a test.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "proto/nimbra.grpc.pb.h"
#include "proto/src/client/channel.h"
#include "proto/src/client/engine_client.h"
#include "proto/src/client/meta_server_client.h"
#include "proto/src/codec/wire_codec.h"
#include "proto/src/executor/thread_pool.h"
#include "proto/src/rpc/message_limits.h"
#include "proto/src/server/serve.h"
#include "proto/src/testing/fake_engine_for_test.h"
#include "proto/src/testing/raw_fake_server_for_test.h"

namespace nimbra::proto {
namespace {

using meta_server_client::MetaServerClient;
using testing::RawAnswer;
using testing::RawFakeServer;
using testing::SeenCall;

// Waits for one callback-style call.
template <class Result, class Start>
Result await(Start start) {
  // The callback refers to this stack frame, which stays alive because get() blocks until a value
  // is set. There is no time limit: a call whose callback is not run hangs the test. Callers must
  // name Result, as it cannot be deduced from a generic lambda.
  std::promise<Result> p;
  start([&p](Result r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

// A MetaServer that knows one session ("node-a", "sid-1").
class FakeMetaServer final : public nimbra::MetaServer::CallbackService {
 public:
  // Port 0 lets the system pick a free port, and BuildAndStart() writes the chosen one into port.
  // uri() is therefore useful only after construction, and the service must be registered before
  // the server is built.
  FakeMetaServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // Stops the server while the mutex and the list its handlers use still exist. A deadline of now
  // cancels calls still running instead of waiting for them to finish.
  ~FakeMetaServer() override {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port); }

  int port = 0;
  std::mutex mu;
  std::vector<std::string> inserted;  // guarded by mu

 private:
  // Both values must match: the right node with another id counts as an unknown session, as it
  // would after a server restart.
  static bool known(const std::string& node, const std::string& id) { return node == "node-a" && id == "sid-1"; }
  // Finishes the call at once on the context's own reactor, which needs no delete. Finish() may
  // send the response straight away, so handlers fill in resp before they call this.
  static grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext* ctx, grpc::Status st) {
    auto* r = ctx->DefaultReactor();
    r->Finish(std::move(st));
    return r;
  }
  static grpc::Status unknown_session() {
    return {grpc::StatusCode::FAILED_PRECONDITION, "unknown session"};
  }

  grpc::ServerUnaryReactor* HeartbeatNode(grpc::CallbackServerContext* ctx, const HeartbeatNodeRequest* req,
                                          HeartbeatNodeResponse* resp) override {
    if (!known(req->node(), req->node_id())) return answer(ctx, unknown_session());
    resp->set_stale_after_secs(30);
    return answer(ctx, grpc::Status::OK);
  }
  // Does not check the session. The count is the number of hashes inserted so far, and
  // RemoveBlockHashes does not lower it.
  grpc::ServerUnaryReactor* UnregisterNode(grpc::CallbackServerContext* ctx, const UnregisterNodeRequest*,
                                           UnregisterNodeResponse* resp) override {
    std::lock_guard lock(mu);
    resp->set_removed_owners(inserted.size());
    return answer(ctx, grpc::Status::OK);
  }
  grpc::ServerUnaryReactor* InsertBlockHashes(grpc::CallbackServerContext* ctx,
                                              const InsertBlockHashesRequest* req,
                                              InsertBlockHashesResponse* resp) override {
    if (!known(req->node(), req->node_id())) return answer(ctx, unknown_session());
    std::lock_guard lock(mu);
    // Stored as "namespace/hash", for example "ns/h1", so the test can check that the namespace
    // arrived too. Repeated hashes are kept, since this is a plain list.
    for (const auto& h : req->block_hashes()) inserted.push_back(req->namespace_() + "/" + h);
    resp->mutable_status()->set_ok(true);
    resp->set_inserted_count(static_cast<std::uint64_t>(req->block_hashes_size()));
    return answer(ctx, grpc::Status::OK);
  }
  // Reports the number of hashes asked for without looking them up or touching inserted.
  grpc::ServerUnaryReactor* RemoveBlockHashes(grpc::CallbackServerContext* ctx,
                                              const RemoveBlockHashesRequest* req,
                                              RemoveBlockHashesResponse* resp) override {
    if (!known(req->node(), req->node_id())) return answer(ctx, unknown_session());
    resp->set_removed_count(static_cast<std::uint64_t>(req->block_hashes_size()));
    return answer(ctx, grpc::Status::OK);
  }
  // Echoes the number of requested hashes as the prefix length, which shows the caller that its
  // request arrived whole. It needs no session, as a query carries none here.
  grpc::ServerUnaryReactor* QueryPrefixBlocks(grpc::CallbackServerContext* ctx,
                                              const QueryPrefixBlocksRequest* req,
                                              QueryPrefixBlocksResponse* resp) override {
    auto* n = resp->add_nodes();
    n->set_node("node-b:50055");
    n->set_prefix_len(static_cast<std::uint32_t>(req->block_hashes_size()));
    return answer(ctx, grpc::Status::OK);
  }

  std::unique_ptr<grpc::Server> server_;
};

class ClientsTest : public ::testing::Test {
 protected:
  // Destroyed after the test body has ended, so it outlives the clients that were given its
  // executor.
  ThreadPool pool_{2};
};

// Runs the five methods against one server, in an order that matters: the count that unregistering
// returns depends on the insert before it.
TEST_F(ClientsTest, MetaServerMethodsRoundTrip) {
  FakeMetaServer meta;
  auto client = MetaServerClient::connect(meta.uri(), pool_.executor());
  ASSERT_TRUE(client) << client.error();

  HeartbeatNodeRequest hb;
  hb.set_node("node-a");
  hb.set_node_id("sid-1");
  auto beat = await<CallResult<HeartbeatNodeResponse>>([&](auto cb) { client->heartbeat_node(hb, std::move(cb)); });
  ASSERT_TRUE(beat) << beat.error().error_message();
  EXPECT_EQ(beat->message.stale_after_secs(), 30u);

  InsertBlockHashesRequest insert;
  insert.set_namespace_("ns");
  insert.add_block_hashes("h1");
  insert.add_block_hashes("h2");
  insert.set_node("node-a");
  insert.set_node_id("sid-1");
  auto ins = await<CallResult<InsertBlockHashesResponse>>(
      [&](auto cb) { client->insert_block_hashes(insert, std::move(cb)); });
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->message.inserted_count(), 2u);
  {
    // Handlers append on gRPC's threads, so the list is read under the same mutex. The inner block
    // releases it before the next call, whose handlers may need it.
    std::lock_guard lock(meta.mu);
    EXPECT_EQ(meta.inserted, (std::vector<std::string>{"ns/h1", "ns/h2"}));
  }

  RemoveBlockHashesRequest remove;
  remove.add_block_hashes("h1");
  remove.set_node("node-a");
  remove.set_node_id("sid-1");
  auto rem = await<CallResult<RemoveBlockHashesResponse>>(
      [&](auto cb) { client->remove_block_hashes(remove, std::move(cb)); });
  ASSERT_TRUE(rem);
  EXPECT_EQ(rem->message.removed_count(), 1u);

  QueryPrefixBlocksRequest query;
  query.add_block_hashes("a");
  query.add_block_hashes("b");
  auto prefix = await<CallResult<QueryPrefixBlocksResponse>>(
      [&](auto cb) { client->query_prefix_blocks(query, std::move(cb)); });
  ASSERT_TRUE(prefix);
  ASSERT_EQ(prefix->message.nodes_size(), 1);
  EXPECT_EQ(prefix->message.nodes(0).node(), "node-b:50055");
  EXPECT_EQ(prefix->message.nodes(0).prefix_len(), 2u);

  // Two owners are expected although "h1" was removed above, because the fake counts inserts
  // alone.
  UnregisterNodeRequest unreg;
  unreg.set_node("node-a");
  unreg.set_node_id("sid-1");
  auto un = await<CallResult<UnregisterNodeResponse>>([&](auto cb) { client->unregister_node(unreg, std::move(cb)); });
  ASSERT_TRUE(un);
  EXPECT_EQ(un->message.removed_owners(), 2u);
}

// The node is right but its id is not "sid-1". The server's code and text must reach the caller
// unchanged, since they tell a lost session from a failed connection.
TEST_F(ClientsTest, UnknownSessionIsFailedPrecondition) {
  FakeMetaServer meta;
  auto client = MetaServerClient::connect_lazy(meta.uri(), pool_.executor());
  ASSERT_TRUE(client);
  HeartbeatNodeRequest hb;
  hb.set_node("node-a");
  hb.set_node_id("stale");
  auto beat = await<CallResult<HeartbeatNodeResponse>>([&](auto cb) { client->heartbeat_node(hb, std::move(cb)); });
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(beat.error().error_message(), "unknown session");
}

TEST_F(ClientsTest, ConnectFailsForBadAddressesAndClosedPorts) {
  // There is no "://" in this text, so it fails as a URI with a missing scheme. The check looks
  // for the prefix shared by the URI errors, not the full reason.
  auto not_uri = MetaServerClient::connect("not a uri", pool_.executor());
  ASSERT_FALSE(not_uri);
  EXPECT_NE(not_uri.error().find("invalid URI"), std::string::npos);

  // A port that was just free: the connection is refused.
  int closed_port = 0;
  {
    // Made just for its port number, which is copied out before the block ends and destroys the
    // server.
    RawFakeServer probe([](const SeenCall&) { return RawAnswer{}; });
    closed_port = probe.port;
  }
  const std::string uri = "http://127.0.0.1:" + std::to_string(closed_port);
  // connect() reports the failure itself, while connect_lazy() below succeeds for the same address
  // and leaves the failure to the first call.
  auto refused = MetaServerClient::connect(uri, pool_.executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "transport error: failed to connect to " + uri);

  // A lazy client to the same port is made; its calls fail with gRPC's own
  // status, which names the server.
  auto lazy = MetaServerClient::connect_lazy(uri, pool_.executor());
  ASSERT_TRUE(lazy);
  auto r = await<CallResult<QueryPrefixBlocksResponse>>(
      [&](auto cb) { lazy->query_prefix_blocks(QueryPrefixBlocksRequest(), std::move(cb)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  // Pins gRPC's exact wording, so a gRPC release that phrases it differently fails here without a
  // change in the clients.
  EXPECT_EQ(r.error().error_message(),
            fmt::format("failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:{}: Failed to "
                        "connect to remote host: Connection refused",
                        closed_port));
}

// How replies are judged, for both clients.
struct ReplyCase {
  const char* name;
  RawAnswer answer;
  // The code and text the caller must see, whether they come from the server, from gRPC or from
  // decoding the reply.
  grpc::StatusCode code;
  std::string text;
};

TEST_F(ClientsTest, RepliesAreJudgedByTheProtocol) {
  // Ends in 0xff, a byte that valid UTF-8 does not contain, so the reply is framed correctly but
  // its string field fails to decode.
  const std::string bad_node = std::string("\x0a\x03\x0a\x01\xff", 5);
  // The rows cover the stages a reply passes. The oversized body is all zero bytes, yet it is
  // refused for its length, 4194305 against 4194304, before its content could matter.
  const std::vector<ReplyCase> cases = {
      {"no message", RawAnswer{std::nullopt, grpc::Status::OK, {}, {}, false}, grpc::StatusCode::INTERNAL,
       "Missing response message."},
      {"server status", RawAnswer{std::nullopt, grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"), {}, {}, false},
       grpc::StatusCode::NOT_FOUND, "gone"},
      {"one byte over the limit",
       RawAnswer{std::string(kClientReceiveLimit + 1, '\0'), grpc::Status::OK, {}, {}, false},
       grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (4194305 vs. 4194304)"},
      {"undecodable", RawAnswer{bad_node, grpc::Status::OK, {}, {}, false}, grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: NodePrefixResult.node: QueryPrefixBlocksResponse.nodes: invalid string "
       "value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row. It refers to the row, which outlives it, as the server goes away
    // at the end of the iteration.
    RawFakeServer fake([&c](const SeenCall&) { return c.answer; });
    auto client = MetaServerClient::connect_lazy(fake.uri(), pool_.executor());
    ASSERT_TRUE(client);
    auto r = await<CallResult<QueryPrefixBlocksResponse>>(
        [&](auto cb) { client->query_prefix_blocks(QueryPrefixBlocksRequest(), std::move(cb)); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_code(), c.code);
    EXPECT_EQ(r.error().error_message(), c.text);
  }
}

// A message of exactly `total` bytes (at least 5, below 2^28): one unknown
// bytes field that every reply message decodes and skips.
std::string unknown_field_message(std::size_t total) {
  // One tag byte and four length bytes come first, so a total of 4194304 leaves a payload of
  // 4194299. A total below 5 would wrap around.
  const std::size_t payload = total - 1 - 4;
  std::string message(1, '\x3a');  // field 7, length-delimited
  std::size_t v = payload;
  // Writes the length as a varint padded to four bytes: the first three carry the continuation bit
  // even when the rest is zero, which keeps the header size fixed. For a total of 4096 the payload
  // is 4091, written as fb 9f 80 00. Four groups of seven bits are why the total must stay below
  // 2^28.
  for (int i = 0; i < 4; ++i) {
    message.push_back(static_cast<char>((v & 0x7f) | (i < 3 ? 0x80 : 0)));
    v >>= 7;
  }
  message.append(payload, 'x');
  return message;
}

TEST_F(ClientsTest, ReplyAtTheLimitIsAcceptedWithMetadata) {
  // One unknown bytes field filling exactly 4 MiB.
  const std::string reply = unknown_field_message(kClientReceiveLimit);
  ASSERT_EQ(reply.size(), kClientReceiveLimit);
  // The two headers go into separate lists of the answer, and the checks below expect to find both
  // in the result's single metadata collection.
  RawAnswer answer{reply, grpc::Status::OK, {{"x-head", "1"}}, {{"x-trail", "2"}}, false};
  RawFakeServer fake([&](const SeenCall&) { return answer; });
  // Uses a channel with the default configuration, not for_peer(), so the limit reached is
  // kClientReceiveLimit. Dereferencing without a check relies on the fake's URI being valid.
  auto client = EngineClient(*make_lazy_channel(fake.uri()), pool_.executor());
  auto r = await<CallResult<ReleaseTransferLockResponse>>(
      [&](auto cb) { client.release_transfer_lock(ReleaseTransferLockRequest(), std::move(cb)); });
  ASSERT_TRUE(r) << r.error().error_message();
  EXPECT_EQ(r->metadata.count("x-head"), 1u);
  EXPECT_EQ(r->metadata.count("x-trail"), 1u);
}

// The peer client reads every reply a nimbra.Engine server may send (a long
// QueryBlocksForTransfer answer), while the MetaServer client keeps its own
// smaller limit. A longer reply is refused by the client's channel before the
// call sees it: by gRPC's receive limit once the channel holds it, or, when
// it is longer than the channel's memory quota, as it arrives.
TEST_F(ClientsTest, EngineClientAcceptsWhatItsServersMaySend) {
  // The first assertion ties the peer client's limit to the largest message its server may send.
  // The second makes sure that a reply at the server's limit exceeds the MetaServer channel's
  // quota of 8 MiB; otherwise the last two rows would fail with the "larger than max" text instead
  // of "Buffers full".
  static_assert(kEngineClientReceiveLimit == kServerMessageLimit);
  static_assert(kServerMessageLimit > channel_memory_quota(kClientReceiveLimit));
  const auto over = [](std::size_t length, std::size_t limit) {
    return fmt::format("Received message larger than max ({} vs. {})", length, limit);
  };
  constexpr const char* kQuotaSpent = "Buffers full";
  // One reply length, and what each client makes of it. A reply of 4194305 bytes is over the
  // MetaServer client's limit but within its quota, so gRPC holds it whole and names both lengths
  // in the refusal.
  struct Row {
    const char* name;
    std::size_t length;
    std::string engine_refusal;  // empty: taken
    std::string meta_refusal;
  } rows[] = {
      {"at the MetaServer limit", kClientReceiveLimit, "", ""},
      {"just over the MetaServer limit", kClientReceiveLimit + 1, "",
       over(kClientReceiveLimit + 1, kClientReceiveLimit)},
      {"at the server's limit", kServerMessageLimit, "", kQuotaSpent},
      {"over the server's limit", kServerMessageLimit + 1, over(kServerMessageLimit + 1, kServerMessageLimit),
       kQuotaSpent},
  };
  // Both kinds of refusal share one status code, so the text alone shows which bound stopped the
  // reply.
  const auto expect_refusal = [](const grpc::Status& status, const std::string& text) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), text);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reply = unknown_field_message(row.length);
    ASSERT_EQ(reply.size(), row.length);
    // The lambda refers to reply, which is declared first and so outlives the server.
    RawFakeServer fake([&](const SeenCall&) { return RawAnswer{reply, grpc::Status::OK, {}, {}, false}; });
    auto engine = EngineClient::for_peer(fake.uri(), pool_.executor());
    ASSERT_TRUE(engine);
    auto r = await<TimedResult<QueryBlocksForTransferResponse>>([&](auto cb) {
      // The limit of 60 seconds leaves ample time for the largest replies, so the outcome is
      // decided by size and not by time.
      engine->query_blocks_for_transfer(QueryBlocksForTransferRequest(), std::chrono::seconds(60), std::move(cb));
    });
    EXPECT_EQ(bool(r), row.engine_refusal.empty());
    if (!r) {
      // The error holds either a status or a CallTimeout. Checking the kind first keeps a timeout
      // from passing as a refusal, and keeps std::get below from throwing.
      ASSERT_TRUE(std::holds_alternative<grpc::Status>(r.error()));
      expect_refusal(std::get<grpc::Status>(r.error()), row.engine_refusal);
    }
    // The same server answers this other method with the same bytes, which works because the
    // unknown field is skipped in either reply type.
    auto meta = MetaServerClient::connect_lazy(fake.uri(), pool_.executor());
    ASSERT_TRUE(meta);
    auto m = await<CallResult<QueryPrefixBlocksResponse>>(
        [&](auto cb) { meta->query_prefix_blocks(QueryPrefixBlocksRequest(), std::move(cb)); });
    EXPECT_EQ(bool(m), row.meta_refusal.empty());
    if (!m) expect_refusal(m.error(), row.meta_refusal);
  }
}

// Within what the channel takes, a call with a smaller limit of its own (the
// transfer query's, sized for the answer it asked) judges the reply at decode.
TEST_F(ClientsTest, ACallsOwnLimitIsJudgedAtDecode) {
  constexpr std::size_t kLimit = 4096;
  // Tries both sides of the boundary: 4096 bytes must be taken and 4097 refused, so the limit is
  // inclusive.
  for (const std::size_t length : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(length);
    const std::string reply = unknown_field_message(length);
    RawFakeServer fake([&](const SeenCall&) { return RawAnswer{reply, grpc::Status::OK, {}, {}, false}; });
    auto engine = EngineClient::for_peer(fake.uri(), pool_.executor());
    ASSERT_TRUE(engine);
    auto r = await<TimedResult<QueryBlocksForTransferResponse>>([&](auto cb) {
      engine->query_blocks_for_transfer(QueryBlocksForTransferRequest(), std::chrono::seconds(60), std::move(cb),
                                        kLimit);
    });
    if (length <= kLimit) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<grpc::Status>(r.error()));
    // OUT_OF_RANGE, not the RESOURCE_EXHAUSTED of the channel's own bounds, shows that the channel
    // let the reply through and the call's limit stopped it.
    EXPECT_EQ(std::get<grpc::Status>(r.error()).error_code(), grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(std::get<grpc::Status>(r.error()).error_message(),
              "Error, decoded message length too large: found 4097 bytes, the limit is: 4096 bytes");
  }
}

TEST_F(ClientsTest, RequestsGoOutPlain) {
  // An empty body is a valid protobuf message with its fields absent, unlike the missing message
  // of std::nullopt.
  RawFakeServer fake([](const SeenCall&) { return RawAnswer{std::string(), grpc::Status::OK, {}, {}, false}; });
  auto client = MetaServerClient::connect_lazy(fake.uri(), pool_.executor());
  ASSERT_TRUE(client);
  HeartbeatNodeRequest hb;
  hb.set_node("n");
  hb.set_node_id("id");
  auto r = await<CallResult<HeartbeatNodeResponse>>([&](auto cb) { client->heartbeat_node(hb, std::move(cb)); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message.stale_after_secs(), 0u);  // absent field reads as 0
  const SeenCall seen = fake.last_call();
  EXPECT_EQ(seen.method, "/nimbra.MetaServer/HeartbeatNode");
  // The two fields as they go on the wire, tag, length and text: "n" with length 1, then "id" with
  // length 2, 7 bytes together. The hex escapes end where they should because 'n' and 'i' are not
  // hex digits; text starting with a digit or a to f would be swallowed by the escape before it.
  EXPECT_EQ(seen.request, std::string("\x0a\x01n\x12\x02id", 7));
  EXPECT_FALSE(seen.compressed);
  // A call made without a limit must not send a deadline to the server.
  EXPECT_FALSE(seen.has_deadline);
}

TEST_F(ClientsTest, UnregisterWithinLimitTimesOutAndCancels) {
  RawFakeServer fake([](const SeenCall&) {
    RawAnswer a;
    // The server keeps the call open, so the client's limit is what ends it.
    a.hang = true;
    return a;
  });
  auto client = MetaServerClient::connect(fake.uri(), pool_.executor());
  ASSERT_TRUE(client);
  auto r = await<TimedResult<UnregisterNodeResponse>>([&](auto cb) {
    client->unregister_node_within(UnregisterNodeRequest(), std::chrono::milliseconds(200), std::move(cb));
  });
  ASSERT_FALSE(r);
  // Running out of time is reported as its own type, so callers can tell it from a status the
  // server sent.
  EXPECT_TRUE(std::holds_alternative<CallTimeout>(r.error()));
  EXPECT_TRUE(fake.wait_cancelled(1));  // the server saw the stream cancelled
  // The limit is kept on the client's side: the server sees a cancelled stream but was not told of
  // a deadline.
  EXPECT_FALSE(fake.last_call().has_deadline);
}

// Every bounded call of the MetaServer client ends at its limit against a
// server that never answers, and cancels its stream.
TEST_F(ClientsTest, EveryBoundedCallTimesOutAndCancels) {
  RawFakeServer fake([](const SeenCall&) {
    RawAnswer a;
    a.hang = true;
    return a;
  });
  auto client = MetaServerClient::connect(fake.uri(), pool_.executor());
  ASSERT_TRUE(client);
  const std::chrono::milliseconds limit(200);
  // The calls have different reply types, so each row wraps its call in a function that says
  // whether it ended with a CallTimeout.
  struct Row {
    const char* name;
    std::function<bool()> timed_out;
  };
  // The lambdas capture the client and the limit by reference, so the table must not outlive them.
  const std::vector<Row> rows = {
      {"heartbeat_node",
       [&] {
         auto r = await<TimedResult<HeartbeatNodeResponse>>(
             [&](auto cb) { client->heartbeat_node_within(HeartbeatNodeRequest(), limit, std::move(cb)); });
         return !r && std::holds_alternative<CallTimeout>(r.error());
       }},
      {"insert_block_hashes",
       [&] {
         auto r = await<TimedResult<InsertBlockHashesResponse>>(
             [&](auto cb) { client->insert_block_hashes_within(InsertBlockHashesRequest(), limit, std::move(cb)); });
         return !r && std::holds_alternative<CallTimeout>(r.error());
       }},
      {"remove_block_hashes",
       [&] {
         auto r = await<TimedResult<RemoveBlockHashesResponse>>(
             [&](auto cb) { client->remove_block_hashes_within(RemoveBlockHashesRequest(), limit, std::move(cb)); });
         return !r && std::holds_alternative<CallTimeout>(r.error());
       }},
      {"query_prefix_blocks",
       [&] {
         auto r = await<TimedResult<QueryPrefixBlocksResponse>>(
             [&](auto cb) { client->query_prefix_blocks_within(QueryPrefixBlocksRequest(), limit, std::move(cb)); });
         return !r && std::holds_alternative<CallTimeout>(r.error());
       }},
  };
  // The rows share one server, whose cancellations add up, so the wait asks for 1, 2, 3 and 4 in
  // turn. Waiting after each row also ties a missing cancellation to the call that caused it.
  int cancelled = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.timed_out());
    EXPECT_TRUE(fake.wait_cancelled(++cancelled));
  }
}

// A listener that takes the connection but never speaks HTTP/2: connect()
// with a limit gives up once it has passed.
TEST_F(ClientsTest, ConnectGivesUpAtItsLimit) {
  // A plain socket, as a gRPC server would answer the HTTP/2 handshake. The system completes TCP
  // connections for a listening socket by itself, so no accept() is needed for the client to get
  // that far.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which asks the system for a free one; getsockname() below reads
  // back which it chose.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string uri = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Unlike the refused port in the earlier test, the TCP connection succeeds here, so connect()
  // has no error to report until its 300 ms are over.
  auto client = MetaServerClient::connect(uri, pool_.executor(), std::chrono::milliseconds(300));
  ::close(fd);
  // The socket is already closed at this point, because a failing assertion leaves the test at
  // once.
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "transport error: no connection to " + uri + " within 300 ms");
}

TEST_F(ClientsTest, UnregisterWithinLimitKeepsItsOwnOutcome) {
  RawFakeServer ok_server([](const SeenCall&) {
    // A varint field holding 7, which must come back as removed_owners. The length is given as 2
    // to match the two bytes.
    return RawAnswer{std::string("\x08\x07", 2), grpc::Status::OK, {}, {}, false};
  });
  auto client = MetaServerClient::connect_lazy(ok_server.uri(), pool_.executor());
  auto r = await<TimedResult<UnregisterNodeResponse>>([&](auto cb) {
    client->unregister_node_within(UnregisterNodeRequest(), meta_server_client::kUnregisterTimeout, std::move(cb));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message.removed_owners(), 7u);

  // A server that fails at once: its status must come through as a grpc::Status, not be turned
  // into a CallTimeout because the call had a limit.
  RawFakeServer failing([](const SeenCall&) {
    return RawAnswer{std::nullopt, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), {}, {}, false};
  });
  auto client2 = MetaServerClient::connect_lazy(failing.uri(), pool_.executor());
  auto f = await<TimedResult<UnregisterNodeResponse>>([&](auto cb) {
    client2->unregister_node_within(UnregisterNodeRequest(), meta_server_client::kUnregisterTimeout, std::move(cb));
  });
  ASSERT_FALSE(f);
  ASSERT_TRUE(std::holds_alternative<grpc::Status>(f.error()));
  EXPECT_EQ(std::get<grpc::Status>(f.error()).error_message(), "down");
}

// The peer client against this server's own dispatch.
TEST_F(ClientsTest, PeerClientAgainstEngineServer) {
  auto engine = std::make_shared<testing::FakeEngine>();
  // Declared before the server that dispatches to it, so it is destroyed after it.
  EngineServer service(engine, pool_.executor());
  service.set_max_decoding_message_size(kServerMessageLimit);
  service.set_max_encoding_message_size(kServerMessageLimit);
  auto serving = serve_engine("127.0.0.1:0", service);
  ASSERT_TRUE(serving);
  // for_peer() gets a bare "host:port" here, as a node name would be, while other tests give it a
  // full URI; both forms must work.
  auto client = EngineClient::for_peer("127.0.0.1:" + std::to_string(serving->port), pool_.executor());
  ASSERT_TRUE(client);

  RdmaHandshakeRequest hs;
  hs.set_requester_id("me");
  auto h = await<CallResult<RdmaHandshakeResponse>>([&](auto cb) { client->rdma_handshake(hs, std::move(cb)); });
  ASSERT_TRUE(h);
  // This value and the 3 released blocks below come from the fake engine, so they show that the
  // calls went through the server's dispatch to it.
  EXPECT_EQ(h->message.handshake_metadata(), "MMMM");
  EXPECT_FALSE(handshake_reply_failed(h->message));

  ReleaseTransferLockRequest rel;
  rel.set_transfer_session_id("abc");
  auto l = await<CallResult<ReleaseTransferLockResponse>>(
      [&](auto cb) { client->release_transfer_lock(rel, std::move(cb)); });
  ASSERT_TRUE(l);
  EXPECT_EQ(l->message.released_blocks(), 3u);

  // Stops the server explicitly, with no grace period, while the service and the engine it uses
  // still exist.
  shutdown_engine_server(*serving->server, std::chrono::milliseconds(0));
}

TEST_F(ClientsTest, TransferAndHandshakeRepliesAsCallersReadThem) {
  QueryBlocksForTransferResponse no_status;
  no_status.add_blocks()->set_block_hash("h");
  // A reply without a status counts as success. An absent status would read as ok = false through
  // its default value, so the reader has to test for presence.
  EXPECT_EQ(transfer_reply_error(no_status), std::nullopt);
  // A copy, so that no_status keeps its status absent for the wire test below.
  QueryBlocksForTransferResponse refused = no_status;
  refused.mutable_status()->set_ok(false);
  refused.mutable_status()->set_message("locked elsewhere");
  EXPECT_EQ(transfer_reply_error(refused), "locked elsewhere");

  // Over the wire from a raw peer, status absent and one block.
  RawFakeServer fake([&](const SeenCall&) {
    return RawAnswer{encode_message(no_status), grpc::Status::OK, {}, {}, false};
  });
  auto client = EngineClient::for_peer(fake.uri(), pool_.executor());
  ASSERT_TRUE(client);
  // Leaving out the limit picks the untimed overload, whose error is a plain grpc::Status.
  auto r = await<CallResult<QueryBlocksForTransferResponse>>(
      [&](auto cb) { client->query_blocks_for_transfer(QueryBlocksForTransferRequest(), std::move(cb)); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message.blocks_size(), 1);
  EXPECT_FALSE(r->message.has_status());
  EXPECT_EQ(fake.last_call().method, "/nimbra.Engine/QueryBlocksForTransfer");

  // The opposite rule to the transfer reply: an empty handshake reply counts as failed, since its
  // caller cannot go on without what it should carry.
  EXPECT_TRUE(handshake_reply_failed(RdmaHandshakeResponse()));
}

// A peer that accepts a call and never answers: each timed peer call ends
// with CallTimeout and cancels its stream.
TEST_F(ClientsTest, PeerCallsWithinLimitTimeOutAndCancel) {
  RawFakeServer fake([](const SeenCall&) {
    RawAnswer a;
    a.hang = true;
    return a;
  });
  auto client = EngineClient::for_peer(fake.uri(), pool_.executor());
  ASSERT_TRUE(client);
  constexpr std::chrono::milliseconds kLimit(150);
  // The first string serves as the trace label and as the method path the server must have seen,
  // which catches a timed overload that calls the wrong method.
  const std::vector<std::pair<std::string, std::function<bool()>>> calls = {
      {"/nimbra.Engine/RdmaHandshake",
       [&] {
         auto r = await<TimedResult<RdmaHandshakeResponse>>(
             [&](auto cb) { client->rdma_handshake(RdmaHandshakeRequest(), kLimit, std::move(cb)); });
         return !r && std::holds_alternative<CallTimeout>(r.error());
       }},
      {"/nimbra.Engine/QueryBlocksForTransfer",
       [&] {
         auto r = await<TimedResult<QueryBlocksForTransferResponse>>([&](auto cb) {
           client->query_blocks_for_transfer(QueryBlocksForTransferRequest(), kLimit, std::move(cb));
         });
         return !r && std::holds_alternative<CallTimeout>(r.error());
       }},
      {"/nimbra.Engine/ReleaseTransferLock",
       [&] {
         auto r = await<TimedResult<ReleaseTransferLockResponse>>(
             [&](auto cb) { client->release_transfer_lock(ReleaseTransferLockRequest(), kLimit, std::move(cb)); });
         return !r && std::holds_alternative<CallTimeout>(r.error());
       }},
  };
  // Counts the cancellations expected so far, since the calls share one server: 1, 2, then 3.
  int n = 0;
  for (const auto& [method, call] : calls) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(call());
    EXPECT_TRUE(fake.wait_cancelled(++n));
    EXPECT_EQ(fake.last_call().method, method);
  }
}

TEST(Channel, UrisAndTargets) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"http://127.0.0.1:50056", "ipv4:127.0.0.1:50056"},
      {"http://127.0.0.1:50056/", "ipv4:127.0.0.1:50056"},
      {"http://[::1]:7", "ipv6:[::1]:7"},
      {"http://meta-server.local:50056", "dns:///meta-server.local:50056"},
      {"http://node-a", "dns:///node-a:80"},
  };
  for (const auto& [uri, target] : good) {
    SCOPED_TRACE(uri);
    auto t = grpc_target_for_uri(uri);
    ASSERT_TRUE(t) << uri << ": " << t.error();
    EXPECT_EQ(*t, target);
  }
  for (const std::string bad : {"127.0.0.1:50056", "not a uri", "http://", "http://:80", "http://h:99999",
                                "http://h:", "http://h:1/path", "ftp://h:1", "https://h:1", "http://[::1",
                                "http://[zz]:1", "http://u@h:1", "http://h h:1"}) {
    EXPECT_FALSE(grpc_target_for_uri(bad)) << bad;
  }
  EXPECT_EQ(peer_uri("10.0.0.2:50055"), "http://10.0.0.2:50055");
  EXPECT_EQ(peer_uri("http://a:1"), "http://a:1");
  // Kept as it is, although grpc_target_for_uri() refuses "https" above: the refusal is left to
  // the step that makes the channel.
  EXPECT_EQ(peer_uri("https://a:1"), "https://a:1");
}

}  // namespace
}  // namespace nimbra::proto

namespace nimbra::proto {
namespace {

// Servers and channels that come and go quickly, as clients reconnecting
// after failures do, must not take gRPC's shared callback queue down with
// them.
TEST_F(ClientsTest, ChurnOfServersAndChannelsIsSafe) {
  // A round builds a server and a client, completes one call to be sure that the connection was
  // really used, and destroys both, client first. Repeating this 150 times gives a fault that
  // depends on timing many chances to appear.
  for (int i = 0; i < 150; ++i) {
    RawFakeServer fake([](const SeenCall&) { return RawAnswer{std::string(), grpc::Status::OK, {}, {}, false}; });
    auto client = MetaServerClient::connect_lazy(fake.uri(), pool_.executor());
    ASSERT_TRUE(client);
    auto r = await<CallResult<HeartbeatNodeResponse>>(
        [&](auto cb) { client->heartbeat_node(HeartbeatNodeRequest(), std::move(cb)); });
    // The empty reply decodes to a message with default values, so a failure here points to the
    // connection or the callback queue, not to the content.
    ASSERT_TRUE(r) << r.error().error_message();
  }
}

}  // namespace
}  // namespace nimbra::proto
