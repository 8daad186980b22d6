/*
 * Drives the registration client and its loop against an in-process fake MetaServer, and judges
 * the result by the calls the fake recorded, the metric sums and the captured log text. The loop
 * runs on the runtime's worker threads, so a test queues commands and then waits for a recorded
 * call or a counter before it asserts. Scripted behaviours are used up one per call in the order
 * given; later calls get the default. Holding one call blocked fixes the order of events: commands
 * queued meanwhile pile up and go out together after release().
 */
#include "core/src/internode/registration_client.h"

#include <gtest/gtest.h>

#include "core/src/cache/metrics_for_test.h"
#include "core/src/internode/fake_metaserver_for_test.h"
#include "common/src/logging/log_capture_for_test.h"

namespace nimbra::core::internode {
namespace {

using namespace std::chrono_literals;
using common::BlockKey;
using testing_support::Behaviour;
using common::testing_support::count_of;
using testing_support::FakeCall;
using testing_support::FakeMetaServer;
using common::testing_support::LogCapture;

Hash h(std::uint8_t b) { return Hash{b}; }
// Consecutive values starting at first, so hashes(2, 3) equals h(2), h(3), h(4). Ranges with
// different starts can overlap, which is why the tests tell batches apart by namespace or by
// count.
std::vector<Hash> hashes(std::uint8_t first, std::uint8_t n) {
  std::vector<Hash> out;
  for (std::uint8_t i = 0; i < n; ++i) out.push_back(h(first + i));
  return out;
}

// Members are destroyed in reverse order of declaration, so runtime_ goes before fake_ and
// metrics_, which the loop running on it uses. Keep runtime_ last when adding members.
class RegistrationClientTest : public ::testing::Test {
 protected:
  RegistrationClientTest() : runtime_(common::rt::RuntimeOptions{.worker_threads = 2}) {}

  // The fake is passed as the port, so no network is involved and advertise_addr is only the node
  // name that the calls must carry. Tests that need a full queue or short limits override the
  // defaults.
  std::shared_ptr<RegistrationClient> start(std::uint64_t depth = 16, MetaServerTimeouts timeouts = {}) {
    RegistrationClientConfig config;
    config.metaserver_addr = fake_->address();
    config.advertise_addr = "10.0.0.1:50055";
    config.queue_depth = depth;
    config.timeouts = timeouts;
    config.metrics = &metrics_.core();
    auto client = RegistrationClient::start(std::move(config), fake_, runtime_);
    EXPECT_TRUE(client) << client.error();
    return *client;
  }
  std::int64_t sum(std::string_view name) const { return metrics_.sum(name); }
  // Keeps the order in which the fake recorded the calls, so an index means "the n-th call of this
  // method".
  std::vector<FakeCall> calls_of(const std::string& method) const {
    std::vector<FakeCall> out;
    for (FakeCall& c : fake_->calls()) {
      if (c.method == method) out.push_back(std::move(c));
    }
    return out;
  }
  // Blocks the test thread until the client's shutdown has finished, so the calls and counters of
  // the unregistration can be asserted right after it.
  void shutdown(const std::shared_ptr<RegistrationClient>& client) {
    runtime_.block_on([client]() -> asio::awaitable<void> { co_await client->shutdown(); });
  }

  testing_support::TestMetrics metrics_;
  std::shared_ptr<FakeMetaServer> fake_ = std::make_shared<FakeMetaServer>();
  common::rt::Runtime runtime_;
};

TEST_F(RegistrationClientTest, RegistersAndWithdrawsUnderTheNodeSessionThenUnregisters) {
  auto client = start();
  client->try_register_namespace("ns", hashes(1, 3));
  client->try_register_namespace("ns", {});  // nothing
  // Once this call is recorded the loop is already sending the first batch, so the withdrawals
  // below land in a later one.
  ASSERT_TRUE(fake_->wait_for_count("InsertBlockHashes", 1));
  // The "ns" keys are split by one of another namespace to show that grouping does not depend on
  // neighbours: h(1) and h(2) must still share one call.
  const std::vector<BlockKey> keys = {{"ns", h(1)}, {"other", h(9)}, {"ns", h(2)}};
  client->try_unregister(keys);
  ASSERT_TRUE(fake_->wait_for_count("RemoveBlockHashes", 2));
  shutdown(client);

  const std::vector<FakeCall> calls = fake_->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "connect");
  EXPECT_EQ(calls[1].method, "HeartbeatNode");  // before any registration
  // Each call after the connect has to name the same node and session id, whichever kind it is.
  for (const FakeCall& call : calls) {
    if (call.method == "connect") continue;
    SCOPED_TRACE(call.method);
    EXPECT_EQ(call.node, "10.0.0.1:50055");
    EXPECT_EQ(call.node_id, client->node_id());
  }
  EXPECT_EQ(client->node_id().size(), 36u);
  const auto inserts = calls_of("InsertBlockHashes");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0].hashes, hashes(1, 3));
  const auto removes = calls_of("RemoveBlockHashes");
  ASSERT_EQ(removes.size(), 2u);  // one call per namespace
  EXPECT_EQ(removes[0].namespace_, "ns");
  EXPECT_EQ(removes[0].hashes, (std::vector<Hash>{h(1), h(2)}));
  EXPECT_EQ(removes[1].namespace_, "other");
  EXPECT_EQ(calls.back().method, "UnregisterNode");
  // Counted per hash, not per call: 3 registered in one call, and 2 + 1 withdrawn in two calls.
  EXPECT_EQ(sum("nimbra_metaserver_registration_blocks"), 3);
  EXPECT_EQ(sum("nimbra_metaserver_removal_blocks"), 3);
  EXPECT_EQ(sum("nimbra_metaserver_registration_failures"), 0);

  // The loop has ended: later commands are dropped as such.
  LogCapture logs;
  client->try_unregister(keys);
  client->try_register_namespace("ns", hashes(1, 2));
  const std::string text = logs.text();
  EXPECT_NE(text.find("MetaServer removal loop has exited, dropping 3 hashes"), std::string::npos) << text;
  EXPECT_NE(text.find("MetaServer registration loop has exited, dropping 2 hashes"), std::string::npos) << text;
  // Commands dropped because the loop has ended are counted by the same counters as those dropped
  // from a full queue, again per hash.
  EXPECT_EQ(sum("nimbra_metaserver_removal_queue_full"), 3);
  EXPECT_EQ(sum("nimbra_metaserver_registration_queue_full"), 2);
  shutdown(client);  // returns at once
}

TEST_F(RegistrationClientTest, AFullQueueDropsAndCounts) {
  fake_->script("InsertBlockHashes", Behaviour::block());
  auto client = start(/*depth=*/1);
  client->try_register_namespace("ns", hashes(1, 1));
  ASSERT_TRUE(fake_->wait_for_count("InsertBlockHashes", 1));  // the loop is busy
  client->try_register_namespace("ns", hashes(2, 1));          // waits in the queue
  LogCapture logs;
  // The first command is in flight and the second fills the only slot. Registrations and
  // withdrawals share this queue, so the withdrawal after this one is dropped too.
  client->try_register_namespace("ns", hashes(3, 5));
  client->try_unregister(std::vector<BlockKey>{{"ns", h(1)}});
  const std::string text = logs.text();
  EXPECT_NE(text.find("MetaServer registration queue full, dropping 5 hashes"), std::string::npos) << text;
  EXPECT_NE(text.find("MetaServer removal queue full, dropping 1 hashes"), std::string::npos) << text;
  EXPECT_EQ(sum("nimbra_metaserver_registration_queue_full"), 5);
  EXPECT_EQ(sum("nimbra_metaserver_removal_queue_full"), 1);
  // The two accepted commands of one hash each; the 5 dropped hashes are not included.
  EXPECT_EQ(sum("nimbra_metaserver_registration_blocks"), 2);  // counted when queued
  fake_->release();
  ASSERT_TRUE(fake_->wait_for_count("InsertBlockHashes", 2));
}

// A batch with namespaces A (2 hashes), B (3) and 4 withdrawals whose first
// registration call fails: nothing more of it is sent, the connection goes.
TEST_F(RegistrationClientTest, AFailedCallDropsTheRestOfItsBatchAndTheConnection) {
  fake_->script("InsertBlockHashes", Behaviour::block());
  fake_->script("InsertBlockHashes", Behaviour::fail(14, "unavailable"));
  auto client = start();
  // X only keeps the loop busy. A, B, C and D queue up behind its blocked call and are then taken
  // as the single batch this test is about.
  client->try_register_namespace("X", hashes(1, 1));
  ASSERT_TRUE(fake_->wait_for_count("InsertBlockHashes", 1));
  client->try_register_namespace("A", hashes(1, 2));
  client->try_register_namespace("B", hashes(1, 3));
  client->try_unregister(std::vector<BlockKey>{{"C", h(1)}, {"C", h(2)}, {"D", h(1)}, {"D", h(2)}});
  LogCapture logs;
  fake_->release();
  // The wait is on a counter because the dropped withdrawals never reach the fake as calls: 2
  // hashes of C plus 2 of D.
  ASSERT_TRUE(fake_->wait_for([&](const auto&) { return sum("nimbra_metaserver_removal_failures") == 4; }));
  // Without a connection, batches are dropped until the next heartbeat (15 s away).
  client->try_register_namespace("E", hashes(1, 1));
  // The failed call accounts for A's 2 hashes and B's 3 unsent ones; E adds 1 when it is dropped
  // for lack of a connection, which makes 6.
  ASSERT_TRUE(fake_->wait_for([&](const auto&) { return sum("nimbra_metaserver_registration_failures") == 6; }));
  const std::string text = logs.text();
  EXPECT_NE(text.find("MetaServer insert_block_hashes failed (namespace=A, count=2): status: UNAVAILABLE, "
                      "message: \"unavailable\""),
            std::string::npos)
      << text;
  EXPECT_EQ(fake_->count("InsertBlockHashes"), 2u);  // X, then A (failed); B, C, D and E never sent
  EXPECT_EQ(fake_->count("RemoveBlockHashes"), 0u);
  EXPECT_EQ(fake_->count("connect"), 1u);
  // UNAVAILABLE says nothing about the session, so only the connection is given up. A reset is
  // counted for FAILED_PRECONDITION alone.
  EXPECT_EQ(sum("nimbra_metaserver_session_resets"), 0);
}

// Fixed: a reply whose status reports failure counts as a failure.
TEST_F(RegistrationClientTest, ARefusedReplyCountsAsFailureAndTheBatchGoesOn) {
  fake_->script("InsertBlockHashes", Behaviour::block());
  fake_->script("InsertBlockHashes", Behaviour::refuse("namespace is read-only"));
  auto client = start();
  client->try_register_namespace("X", hashes(1, 1));
  ASSERT_TRUE(fake_->wait_for_count("InsertBlockHashes", 1));
  client->try_register_namespace("A", hashes(1, 2));
  client->try_register_namespace("B", hashes(1, 3));
  LogCapture logs;
  fake_->release();
  // The calls are X, A and B. Since the loop sends them one after another, seeing B proves that
  // A's refusal has already been logged and counted.
  ASSERT_TRUE(fake_->wait_for_count("InsertBlockHashes", 3));
  const std::string text = logs.text();
  EXPECT_NE(text.find("MetaServer insert_block_hashes refused (namespace=A, count=2): namespace is read-only"),
            std::string::npos)
      << text;
  // Only A's 2 hashes; B's 3 were sent normally after the refusal.
  EXPECT_EQ(sum("nimbra_metaserver_registration_failures"), 2);
  EXPECT_EQ(fake_->count("connect"), 1u);  // the connection stays
}

TEST_F(RegistrationClientTest, FailedPreconditionResetsTheSessionUnderTheSameId) {
  fake_->stale_after_secs = 2;  // next heartbeat after 1 s
  fake_->script("HeartbeatNode", Behaviour::ok());
  // The second heartbeat is rejected. The third comes after the first retry delay of 100 ms, over
  // a new connection, and gets the default reply.
  fake_->script("HeartbeatNode", Behaviour::fail(RpcError::kFailedPrecondition, "unknown session"));
  LogCapture logs;
  auto client = start();
  ASSERT_TRUE(fake_->wait_for_count("HeartbeatNode", 3));
  const std::string text = logs.text();
  EXPECT_EQ(count_of(text, "MetaServer heartbeat failed: status: FAILED_PRECONDITION"), 1) << text;
  EXPECT_EQ(count_of(text, "MetaServer heartbeat rejected current session; resetting node registration: "
                           "node=10.0.0.1:50055 node_id=" + client->node_id()),
            1)
      << text;
  EXPECT_EQ(sum("nimbra_metaserver_heartbeat_failures"), 1);
  EXPECT_EQ(sum("nimbra_metaserver_session_resets"), 1);
  const auto beats = calls_of("HeartbeatNode");
  // The session is established again under its old id; a reset does not make a new identity.
  EXPECT_EQ(beats[2].node_id, beats[0].node_id);
  EXPECT_EQ(fake_->count("connect"), 2u);

  // A registration rejected the same way resets it as well.
  fake_->script("InsertBlockHashes", Behaviour::fail(RpcError::kFailedPrecondition, "unknown session"));
  LogCapture more;
  client->try_register_namespace("ns", hashes(1, 2));
  ASSERT_TRUE(fake_->wait_for_count("InsertBlockHashes", 1));
  // A failed registration leaves the heartbeat deadline alone, so the reconnect waits for the beat
  // already scheduled, at most about 1 s with this stale time.
  ASSERT_TRUE(fake_->wait_for_count("connect", 3));  // the next heartbeat reconnects
  EXPECT_NE(more.text().find("MetaServer insert rejected current session; resetting node registration"),
            std::string::npos);
  EXPECT_EQ(sum("nimbra_metaserver_session_resets"), 2);
  EXPECT_EQ(sum("nimbra_metaserver_registration_failures"), 2);
}

TEST_F(RegistrationClientTest, BatchesWithoutASessionBeforeTheNextHeartbeatAreDropped) {
  fake_->set_default("connect", Behaviour::fail(14));
  auto client = start();
  ASSERT_TRUE(fake_->wait_for_count("connect", 1));
  client->try_register_namespace("ns", hashes(1, 5));
  client->try_unregister(std::vector<BlockKey>{{"ns", h(9)}});
  // The batch may meet the loop before the retry is due, and be dropped at once, or after it, and
  // be dropped when the new attempt fails. Both paths give the same counts: 5 and 1.
  ASSERT_TRUE(fake_->wait_for([&](const auto&) {
    return sum("nimbra_metaserver_registration_failures") == 5 && sum("nimbra_metaserver_removal_failures") == 1;
  }));
  EXPECT_EQ(fake_->count("InsertBlockHashes"), 0u);
  // A lower bound, because connection attempts go on in the background and their number depends on
  // timing.
  EXPECT_GE(sum("nimbra_metaserver_heartbeat_failures"), 1);
}

// Fixed: every call has a time limit; a MetaServer that never answers costs
// one failed call per limit.
TEST_F(RegistrationClientTest, CallsThatNeverAnswerFailAtTheirLimit) {
  MetaServerTimeouts timeouts;
  // Short limits keep the test quick; with the defaults each hanging call would take seconds.
  timeouts.heartbeat = 50ms;
  timeouts.registration = 50ms;
  timeouts.query = 50ms;
  timeouts.unregister = 50ms;
  fake_->script("HeartbeatNode", Behaviour::hang());
  fake_->script("InsertBlockHashes", Behaviour::hang());
  fake_->script("QueryPrefixBlocks", Behaviour::hang());
  fake_->script("UnregisterNode", Behaviour::hang());
  LogCapture logs;
  auto client = start(16, timeouts);
  ASSERT_TRUE(fake_->wait_for_count("HeartbeatNode", 2));  // retried after the failure
  client->try_register_namespace("ns", hashes(1, 2));
  ASSERT_TRUE(fake_->wait_for([&](const auto&) { return sum("nimbra_metaserver_registration_failures") == 2; }));

  auto query = runtime_.block_on(
      [client]() -> asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> {
        co_return co_await client->query_prefix("ns", hashes(1, 2));
      });
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error(),
            "RPC failed: MetaServer query failed: status: DEADLINE_EXCEEDED, message: \"no reply within 50 ms\"");
  // The unregistration hangs as well, yet shutdown returns: the loop gives up at the limit and
  // acknowledges all the same.
  shutdown(client);
  const std::string text = logs.text();
  EXPECT_NE(text.find("MetaServer heartbeat failed: status: DEADLINE_EXCEEDED"), std::string::npos) << text;
  EXPECT_NE(text.find("MetaServer insert_block_hashes failed (namespace=ns, count=2): status: DEADLINE_EXCEEDED"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("MetaServer unregister_node timed out"), std::string::npos) << text;
  EXPECT_EQ(sum("nimbra_metaserver_unregister_failures"), 1);
  // A timeout is not a rejection of the session, so none of the hanging calls counts as a reset.
  EXPECT_EQ(sum("nimbra_metaserver_session_resets"), 0);
}

// Fixed: a prefix length above the number of hashes asked is clamped.
TEST_F(RegistrationClientTest, QueryPrefixClampsAndReportsFailures) {
  auto client = start();
  // Three hashes are asked for, so a:1's 10 is cut to 3, while b:1's 2 is within range and stays
  // as it is.
  fake_->prefix_reply = {{"a:1", 10}, {"b:1", 2}};
  auto query = [&] {
    return runtime_.block_on([client]() -> asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> {
      co_return co_await client->query_prefix("ns", hashes(1, 3));
    });
  };
  auto nodes = query();
  ASSERT_TRUE(nodes) << nodes.error();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].node, "a:1");
  EXPECT_EQ((*nodes)[0].prefix, 3u);
  EXPECT_EQ((*nodes)[1].prefix, 2u);
  const auto asked = calls_of("QueryPrefixBlocks");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].namespace_, "ns");
  EXPECT_EQ(asked[0].hashes, hashes(1, 3));

  fake_->script("QueryPrefixBlocks", Behaviour::fail(14, "connection refused"));
  auto failed = query();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "RPC failed: MetaServer query failed: status: UNAVAILABLE, message: \"connection refused\"");
}

TEST_F(RegistrationClientTest, ShutdownDiscardsTheBatchAndLeavesLaterCommandsUnread) {
  // Insert(A), Shutdown, Insert(B) all queued before the loop runs.
  auto [tx, rx] = common::rt::mpsc::channel<MetaServerCommand>(4);
  auto [ack_tx, ack_rx] = common::rt::oneshot::channel<std::monostate>();
  ASSERT_TRUE(tx.try_send(InsertHashes{{{"A", hashes(1, 1)}}}));
  ASSERT_TRUE(tx.try_send(ShutdownLoop(std::move(ack_tx))));
  ASSERT_TRUE(tx.try_send(InsertHashes{{{"B", hashes(2, 1)}}}));
  auto loop = std::make_shared<RegistrationLoop>(fake_, NodeIdentity{"n:1", "id-1"}, MetaServerTimeouts{},
                                                 metrics_.core());
  runtime_.block_on([loop, rx = std::move(rx)]() mutable -> asio::awaitable<void> { co_await loop->run(std::move(rx)); });
  // A non-blocking read is enough: the loop acknowledges before run() returns, and block_on has
  // waited for that.
  EXPECT_TRUE(ack_rx.try_recv());
  EXPECT_EQ(fake_->count("InsertBlockHashes"), 0u);
  EXPECT_EQ(fake_->count("UnregisterNode"), 1u);
  EXPECT_EQ(sum("nimbra_metaserver_registration_failures"), 0);  // the discarded batch is not counted
  EXPECT_TRUE(tx.is_closed());  // the loop has ended; B was never read
}

TEST_F(RegistrationClientTest, ShutdownWithTheMetaServerUnreachableStillAcknowledges) {
  fake_->set_default("connect", Behaviour::fail(14));
  LogCapture logs;
  auto client = start();
  // The first attempt has already failed, so no connection is held. The unregistration tries once
  // more itself, and that failure is the one counted below.
  ASSERT_TRUE(fake_->wait_for_count("connect", 1));
  shutdown(client);
  EXPECT_NE(logs.text().find("Failed to connect to MetaServer for unregister: connection refused"),
            std::string::npos);
  EXPECT_EQ(sum("nimbra_metaserver_unregister_failures"), 1);
  EXPECT_EQ(fake_->count("UnregisterNode"), 0u);
}

TEST_F(RegistrationClientTest, StopEndsTheLoopWithoutUnregistering) {
  auto client = start();
  // With the first heartbeat out there is a session that could be unregistered, so the absence of
  // that call at the end means something.
  ASSERT_TRUE(fake_->wait_for_count("HeartbeatNode", 1));
  client->stop();
  LogCapture logs;
  client->try_register_namespace("ns", hashes(1, 1));
  EXPECT_NE(logs.text().find("MetaServer registration loop has exited, dropping 1 hashes"), std::string::npos);
  client.reset();
  // Absence can only be checked over a period: the wait has to run out without the call turning
  // up.
  EXPECT_FALSE(fake_->wait_for_count("UnregisterNode", 1, 200ms));
}

TEST_F(RegistrationClientTest, AQueueDepthOfZeroIsRefused) {
  RegistrationClientConfig config;
  config.queue_depth = 0;
  auto client = RegistrationClient::start(config, fake_, runtime_);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "metaserver queue depth must be at least 1");
  // A running loop would connect at once for its first heartbeat, so 100 ms without a connect
  // shows that start() refused before launching it.
  EXPECT_FALSE(fake_->wait_for_count("connect", 1, 100ms));  // no loop was started
}

TEST(NextHeartbeatIn, HalfTheStaleTimeAtLeastOneSecondCapped) {
  struct Row {
    std::uint64_t stale;
    std::int64_t seconds;
  };
  // Covers the floor (0 and 1 halve to 0 and become 1), whole-second rounding (31 gives 15), the
  // exact cap (3600 gives 1800) and values beyond it, up to the largest the type can hold.
  for (const Row& row : std::vector<Row>{
           {0, 1}, {1, 1}, {3, 1}, {30, 15}, {31, 15}, {3600, 1800}, {7200, 1800}, {UINT64_MAX, 1800}}) {
    SCOPED_TRACE(row.stale);
    EXPECT_EQ(next_heartbeat_in(row.stale).count(), row.seconds);
  }
}

}  // namespace
}  // namespace nimbra::core::internode
