/*
 * Exercises RcSession against a fake verbs layer whose global world() records posts and injects
 * faults, held completions and stray completions. Each test opens a session through the fixture or
 * create(), submits batches, and compares the reply and the recorded state. The worker thread runs
 * concurrently, so tests that look at the world while it may be posting take its mutex.
 */
#include "transfer/src/rc_backend/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "transfer/src/rc_backend/fake_verbs_for_test.h"

namespace nimbra::transfer {
namespace {

using namespace std::chrono_literals;

// Sessions are locals of the test bodies, so they are gone before TearDown() counts live objects;
// a leaked queue pair, CQ or region fails the test that leaked it.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::world().reset();
    fake::world().devices = {fake::roce_device("nic")};
    auto rt = RcRuntime::open(fake::fake_verbs(), "nic", "/nonexistent-sysfs");
    ASSERT_TRUE(rt.has_value()) << rt.error().display_text();
    runtime_ = *rt;
    mr_ = own_mr(fake::fake_verbs(), fake::fake_verbs().reg_mr(runtime_->pd.get(), nullptr, 1 << 20, 5), runtime_->pd);
  }
  void TearDown() override {
    // The fixture's own region and runtime must be released before the count below is read, or
    // they would show up as leaks.
    mr_.reset();
    runtime_.reset();
    EXPECT_EQ(fake::world().live_objects, 0) << "queue pairs, CQs and regions are all released";
  }

  // The endpoint has LID 0, which connect() accepts only on its Ethernet path; the InfiniBand path
  // would refuse it.
  std::shared_ptr<RcSession> connected(std::chrono::milliseconds deadline = 10s) {
    auto s = RcSession::create(runtime_, 1, SessionOptions{deadline, "/nonexistent-sysfs"});
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE((*s)->connect(RcEndpoint{{}, 0, 7, 9}).has_value());
    return *s;
  }

  // One request per listed length, all on the same region and addresses, so only the lengths tell
  // them apart.
  std::vector<RdmaOp> ops(std::initializer_list<std::uint64_t> lens) {
    std::vector<RdmaOp> out;
    for (std::uint64_t len : lens) out.push_back(RdmaOp{mr_, 0x1000, 0x2000, len, 0x55});
    return out;
  }
  std::vector<RdmaOp> ops(std::size_t n, std::uint64_t len) {
    std::vector<RdmaOp> out(n, RdmaOp{mr_, 0x1000, 0x2000, len, 0x55});
    return out;
  }

  // Sends one batch and blocks until the worker answers. A missing reply is turned into an error
  // value, so callers can inspect the result without dereferencing an empty one.
  BatchReply run(RcSession& s, std::vector<RdmaOp> batch, TransferOp op = TransferOp::kRead) {
    auto [tx, rx] = common::rt::oneshot::channel<BatchReply>();
    EXPECT_TRUE(s.send(SessionCommand{std::move(batch), std::move(tx), op}));
    auto reply = rx.recv_blocking();
    EXPECT_TRUE(reply.has_value());
    return reply ? std::move(*reply) : BatchReply(std::unexpected(TransferError::backend("no reply")));
  }

  std::shared_ptr<const RcRuntime> runtime_;
  MrHandle mr_;
};

TEST_F(SessionTest, QueuePairGetsLocalWriteAndRemoteReadOnly) {
  auto s = connected();
  ASSERT_EQ(fake::world().qp_access.size(), 1u);
  EXPECT_EQ(fake::world().qp_access[0], IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
  EXPECT_EQ(s->endpoint().psn, 1u);
  EXPECT_EQ(s->endpoint().qp_num, s->qp_num());
}

// Totals come from the requested lengths: 4096 + 8192 + 1 = 12289, and 10 * 64 = 640. Ten requests
// are posted as 4, 4 and 2.
TEST_F(SessionTest, PostsInGroupsOfFourAndCountsRequestedBytes) {
  auto s = connected();
  auto empty = run(*s, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  EXPECT_TRUE(fake::world().post_groups.empty()) << "an empty command touches nothing";

  auto three = run(*s, ops({4096, 8192, 1}));
  ASSERT_TRUE(three.has_value()) << three.error().display_text();
  EXPECT_EQ(*three, 12289u);

  fake::world().post_groups.clear();
  auto ten = run(*s, ops(10, 64));
  ASSERT_TRUE(ten.has_value());
  EXPECT_EQ(*ten, 640u);
  EXPECT_EQ(fake::world().post_groups, (std::vector<int>{4, 4, 2}));
}

TEST_F(SessionTest, NeverMoreThan128Outstanding) {
  auto s = connected();
  fake::world().hold = true;  // nothing completes until the test lets go
  auto [tx, rx] = common::rt::oneshot::channel<BatchReply>();
  ASSERT_TRUE(s->send(SessionCommand{ops(300, 8), std::move(tx), TransferOp::kRead}));
  // Waits for the worker to fill the queue. The lock is needed because the worker appends to
  // posted at the same time.
  while (true) {
    {
      std::lock_guard<std::mutex> lock(fake::world().mu);
      if (fake::world().posted.size() >= 128) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);  // the worker must not post past the limit meanwhile
  {
    std::lock_guard<std::mutex> lock(fake::world().mu);
    EXPECT_EQ(fake::world().posted.size(), 128u);
  }
  // Freed slots let the worker post the other 172 requests; 300 * 8 gives the 2400 bytes expected
  // below.
  fake::world().release_held();
  auto reply = rx.recv_blocking();
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(**reply, 2400u);
  EXPECT_LE(fake::world().max_outstanding, 128u);
  for (int g : fake::world().post_groups) EXPECT_LE(g, 4);
}

// Tests both sides of the limit: 2^32 - 1 still fits the 32-bit SGE length, while 2^32 is refused
// before it is posted.
TEST_F(SessionTest, SgeLengthLimit) {
  auto s = connected();
  auto ok = run(*s, ops({0xFFFF'FFFFull}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 0xFFFF'FFFFull);
  auto too_long = run(*s, ops({0x1'0000'0000ull}));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().display_text(), "invalid argument: len exceeds RDMA SGE length limit");
}

TEST_F(SessionTest, ErrorCompletionDrainsEveryPostedRequestBeforeReplying) {
  auto s = connected();
  fake::world().fail_wr_at = 3;
  fake::world().fail_status = IBV_WC_REM_ACCESS_ERR;
  auto failed = run(*s, ops(10, 64));
  ASSERT_FALSE(failed.has_value());
  // Status 10 is the injected access error and opcode 2 an RDMA read. Flushed requests complete
  // with errors as well, so this also shows that the first failure is the one reported.
  EXPECT_EQ(failed.error().display_text(),
            fmt::format("backend error: send completion failed: local_qpn={}, status=10, opcode=2, vendor_err=66",
                        s->qp_num()));
  {
    std::lock_guard<std::mutex> lock(fake::world().mu);
    EXPECT_EQ(fake::world().outstanding, 0u) << "every posted request was polled before the reply";
  }
  // Later commands on the queue pair see the flushes.
  auto later = run(*s, ops(2, 64));
  ASSERT_FALSE(later.has_value());
  // Status 5 is the flush error. A failed completion does not mark the session broken, so this
  // batch is really posted and fails through its completions, not with the "failed earlier"
  // message.
  EXPECT_EQ(later.error().display_text(),
            fmt::format("backend error: send completion failed: local_qpn={}, status=5, opcode=2, vendor_err=0",
                        s->qp_num()));
}

// The first batch takes ids 1 and 2, the second 3 and 4. The stray id 1 is not in the second
// batch's map and is skipped, leaving 7 + 9 = 16.
TEST_F(SessionTest, LateCompletionOfAnEarlierBatchIsNeverCounted) {
  auto s = connected();
  auto first = run(*s, ops(2, 100));
  ASSERT_TRUE(first.has_value());
  // A stray success completion carrying the first batch's id shows up while
  // the second batch runs; ids never restart, so it is not counted.
  ibv_wc stray{};
  stray.wr_id = 1;
  stray.status = IBV_WC_SUCCESS;
  fake::world().spurious.push_back(stray);
  auto second = run(*s, ops({7, 9}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 16u);
  std::lock_guard<std::mutex> lock(fake::world().mu);
  ASSERT_EQ(fake::world().posted.size(), 4u);
  EXPECT_EQ(fake::world().posted[2].wr_id, 3u);
  EXPECT_EQ(fake::world().posted[3].wr_id, 4u);
}

TEST_F(SessionTest, CompletionDeadlineBreaksTheSession) {
  auto s = connected(50ms);
  // Atomic because the callback runs on the worker. It has returned before the batch is answered,
  // so the count can be checked as soon as run() returns.
  std::atomic<int> broken_calls{0};
  s->set_on_broken([&] { ++broken_calls; });
  fake::world().hold = true;
  auto stuck = run(*s, ops(3, 64));
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().display_text(),
            fmt::format("backend error: send completion timed out: local_qpn={}, outstanding=3, waited_ms=50",
                        s->qp_num()));
  EXPECT_TRUE(s->broken());
  EXPECT_EQ(broken_calls.load(), 1);
  auto after = run(*s, ops(1, 64));
  ASSERT_FALSE(after.has_value());
  // This message comes from run() refusing the command, which shows that nothing was posted on the
  // broken queue pair.
  EXPECT_EQ(after.error().display_text(),
            fmt::format("backend error: queue pair failed earlier: local_qpn={}", s->qp_num()));
  fake::world().release_held();
}

TEST_F(SessionTest, DroppingTheLastHandleAnswersQueuedCommandsFirst) {
  auto s = connected();
  auto [tx1, rx1] = common::rt::oneshot::channel<BatchReply>();
  auto [tx2, rx2] = common::rt::oneshot::channel<BatchReply>();
  ASSERT_TRUE(s->send(SessionCommand{ops(1, 10), std::move(tx1), TransferOp::kRead}));
  ASSERT_TRUE(s->send(SessionCommand{ops(1, 20), std::move(tx2), TransferOp::kWrite}));
  // Drops the last handle on the test's thread, so the destructor joins the worker: both commands
  // have been answered before the first receive below.
  s.reset();
  auto r1 = rx1.recv_blocking();
  auto r2 = rx2.recv_blocking();
  ASSERT_TRUE(r1 && r1->has_value());
  ASSERT_TRUE(r2 && r2->has_value());
  EXPECT_EQ(**r1, 10u);
  EXPECT_EQ(**r2, 20u);
  // The write was queued second, so finding it as the last post confirms arrival order.
  EXPECT_EQ(fake::world().posted.back().opcode, IBV_WR_RDMA_WRITE);
}

// Each row makes one step of create() fail, and live_objects must return to its earlier value.
// Failing the second CQ, for example, checks that the first is destroyed.
TEST_F(SessionTest, CreationFailuresReleaseWhatWasMade) {
  struct Row {
    const char* verb;
    int nth;
    std::string want;
  };
  const Row rows[] = {
      {"ibv_create_cq", 1, "backend error: ibv_create_cq failed: Cannot allocate memory (os error 12)"},
      {"ibv_create_cq", 2, "backend error: ibv_create_cq failed: Cannot allocate memory (os error 12)"},
      {"ibv_create_qp", 1, "backend error: ibv_create_qp_ex failed: Cannot allocate memory (os error 12)"},
      {"ibv_modify_qp", 1, "backend error: ibv_modify_qp(INIT) failed: Cannot allocate memory (os error 12)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.verb);
    fake::world().faults.clear();
    fake::world().calls.clear();
    // The baseline is not zero, because the fixture's runtime and region are alive throughout.
    const int before = fake::world().live_objects;
    fake::world().faults[row.verb] = {row.nth, ENOMEM};
    auto s = RcSession::create(runtime_, 1, SessionOptions{});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().display_text(), row.want);
    EXPECT_EQ(fake::world().live_objects, before);
  }
}

TEST_F(SessionTest, ConnectFailures) {
  // create() uses up the first modify call, so the fault hits the first transition made by
  // connect().
  fake::world().faults["ibv_modify_qp"] = {2, EINVAL};  // 1: INIT, 2: RTR
  auto s = RcSession::create(runtime_, 1, SessionOptions{});
  ASSERT_TRUE(s.has_value());
  auto rtr = (*s)->connect(RcEndpoint{{}, 0, 7, 9});
  ASSERT_FALSE(rtr.has_value());
  EXPECT_EQ(rtr.error().display_text(), "backend error: ibv_modify_qp(RTR) failed: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace nimbra::transfer
