// Transfer engines on the emulated NICs (emu/): two engines in one process
// on the same two devices, and two processes, each reading the other's
// registered memory; error completions, flushes, dying peers and the
// emulator's live-object counters after every failure path.
#include <gtest/gtest.h>

#include <chrono>

#include "transfer/src/engine/emu_peer_for_test.h"
#include "transfer/src/engine/transfer_engine.h"

namespace nimbra::transfer {
namespace {

using namespace std::chrono_literals;
using emu_test::Buffer;
using emu_test::EmuRdma;
using emu_test::kBothNics;
using emu_test::pieces;
using emu_test::transfer_blocking;

// Takes transfer engines through their life on the emulated library: create, register memory,
// exchange handshake metadata, post a batch and collect the replies. A fixture resets the
// emulator's process-wide fault plan and stall switch around each of its tests, and first requires
// that no verbs object is left over. The tests arm a fault, hold completions back or kill the
// peer, then compare error texts and counters. For two processes, a copy of this binary enters
// through a disabled test and answers over pipes.
constexpr std::size_t kBytes = 4 << 20;

// Engines belong in the test body, not in the fixture: they are then destroyed when the body ends,
// before the next SetUp demands a live count of zero.
class EmuTransfer : public ::testing::Test {
 protected:
  // A null name makes live() count objects of all kinds, while a name such as "mr" limits it to
  // one kind.
  void SetUp() override {
    auto found = EmuRdma::find();
    ASSERT_TRUE(found.has_value()) << "libibverbs.so.1 is not the emulator: run under emu/run";
    emu_ = *found;
    emu_.clear();
    emu_.stall(0);
    ASSERT_EQ(emu_.live(nullptr), 0u);
  }
  // Runs even when a fatal assertion left the test early, so an armed fault or a stall does not
  // reach the next test.
  void TearDown() override {
    emu_.clear();
    emu_.stall(0);
  }

  // Returns null after recording a failure, because ASSERT cannot be used in a function that
  // returns a value. The deadline limits how long a batch waits for its completions; the timeout
  // test shortens it.
  std::shared_ptr<TransferEngine> engine(std::vector<std::string> nics, std::size_t qps,
                                         std::chrono::milliseconds deadline = 10s) {
    auto e = TransferEngine::create(nics, qps, EngineOptions{deadline, "/sys"});
    EXPECT_TRUE(e.has_value()) << e.error().display_text();
    return e ? *e : nullptr;
  }

  // Connects both directions with one exchange, a as the client and b as the server. Both sides
  // must be prepared before either completes, since each needs the other's local metadata. A fatal
  // assertion here leaves only this helper, and the calling test goes on.
  static void connect(TransferEngine& a, const std::string& b_name, TransferEngine& b, const std::string& a_name) {
    auto client = a.get_or_prepare(b_name);
    ASSERT_TRUE(client && std::holds_alternative<NeedsHandshake>(*client));
    NeedsHandshake c = std::get<NeedsHandshake>(std::move(*client));
    // The serving side drops what it holds under this name first, as serve_as_peer does, so that
    // get_or_prepare yields a new handshake instead of an existing connection.
    b.invalidate_connection(a_name);
    auto server = b.get_or_prepare(a_name);
    ASSERT_TRUE(server && std::holds_alternative<NeedsHandshake>(*server));
    NeedsHandshake s = std::get<NeedsHandshake>(std::move(*server));
    // Copied before s is completed, because c still needs it afterwards.
    const HandshakeMetadata s_local = s.local();
    auto sd = s.complete(c.local());
    ASSERT_TRUE(sd.has_value()) << sd.error().display_text();
    auto cd = c.complete(s_local);
    ASSERT_TRUE(cd.has_value()) << cd.error().display_text();
  }

  static void register_all(TransferEngine& e, const Buffer& a, const Buffer& b) {
    const HostRegion regions[] = {{a.addr(), a.size()}, {b.addr(), b.size()}};
    auto r = e.register_memory(regions);
    ASSERT_TRUE(r.has_value()) << r.error().display_text();
  }

  EmuRdma emu_;
};

TEST_F(EmuTransfer, TwoEnginesInOneProcessReadEachOtherOverTwoNicsAndTwoQueuePairs) {
  {
    auto a = engine(kBothNics, 2);
    auto b = engine(kBothNics, 2);
    ASSERT_TRUE(a && b);
    Buffer a_src(kBytes), a_dst(kBytes), b_src(kBytes), b_dst(kBytes);
    // The seeds differ so that bytes from the wrong source show up: the patterns start with 11 and
    // 22.
    a_src.fill(11);
    b_src.fill(22);
    register_all(*a, a_src, a_dst);
    register_all(*b, b_src, b_dst);
    connect(*a, "b:2", *b, "a:1");
    // The count is per NIC: two queue pairs on each of two NICs make four, yet 2 is reported.
    EXPECT_EQ(a->num_qps(), 2u);

    // 4 MiB in pieces of 64 KiB gives 64 descriptors; the read in the other direction uses
    // 4096-byte pieces and so 1024.
    auto read_by_a = transfer_blocking(*a, TransferOp::kRead, "b:2", pieces(a_dst.addr(), b_src.addr(), kBytes, 64 << 10));
    ASSERT_TRUE(read_by_a.has_value()) << read_by_a.error().display_text();
    EXPECT_EQ(*read_by_a, kBytes);
    EXPECT_EQ(a_dst.mismatch(22, 0, kBytes), -1);

    auto read_by_b = transfer_blocking(*b, TransferOp::kRead, "a:1", pieces(b_dst.addr(), a_src.addr(), kBytes, 4096));
    ASSERT_TRUE(read_by_b.has_value()) << read_by_b.error().display_text();
    EXPECT_EQ(*read_by_b, kBytes);
    EXPECT_EQ(b_dst.mismatch(11, 0, kBytes), -1);

    // Peers only ever read: a write into the peer's region is refused.
    auto written = transfer_blocking(*a, TransferOp::kWrite, "b:2", pieces(a_src.addr(), b_dst.addr(), 4096, 4096));
    ASSERT_FALSE(written.has_value());
    // Status 10 is IBV_WC_REM_ACCESS_ERR and opcode 1 is an RDMA write.
    EXPECT_NE(written.error().display_text().find("status=10, opcode=1"), std::string::npos)
        << written.error().display_text();
    EXPECT_EQ(b_dst.mismatch(11, 0, 4096), -1) << "nothing was written";
    a->invalidate_connection("b:2");
  }
  // Counted outside the inner block, because the engines own their verbs objects until they are
  // destroyed.
  EXPECT_EQ(emu_.live(nullptr), 0u) << "every verbs object was destroyed";
}

TEST_F(EmuTransfer, ErrorCompletionsAndFlushesWithTheirTexts) {
  {
    auto a = engine({"emu_rdma0"}, 1);
    auto b = engine({"emu_rdma0"}, 1);
    Buffer a_src(1 << 20), a_dst(1 << 20), b_src(1 << 20), b_dst(1 << 20);
    b_src.fill(3);
    register_all(*a, a_src, a_dst);
    register_all(*b, b_src, b_dst);
    connect(*a, "b", *b, "a");
    // The number is assigned at run time and appears in the error texts, so it is read from the
    // connection while that is intact.
    const std::uint32_t qpn = a->local_meta_for("b")->nics[0].endpoints[0].qp_num;
    // The difference between two readings leaves only the posts of this batch.
    const auto posts_before = emu_.calls("ibv_post_send");
    // The third work request completes with the named status and vendor error 7, which the text
    // below shows as status=10 and vendor_err=7.
    ASSERT_EQ(emu_.arm("wr:IBV_WC_REM_ACCESS_ERR/7:3"), 0);
    auto failed = transfer_blocking(*a, TransferOp::kRead, "b", pieces(a_dst.addr(), b_src.addr(), 10 * 4096, 4096));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display_text(),
              fmt::format("backend error: send completion failed: local_qpn={}, status=10, opcode=2, vendor_err=7", qpn));
    EXPECT_EQ(emu_.calls("ibv_post_send") - posts_before, 3u) << "10 requests in groups of 4, 4 and 2";
    // The failed request put the queue pair into the error state. This request has no fault of its
    // own but is flushed with status 5, IBV_WC_WR_FLUSH_ERR, on the same queue pair number.
    auto flushed = transfer_blocking(*a, TransferOp::kRead, "b", pieces(a_dst.addr(), b_src.addr(), 4096, 4096));
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().display_text(),
              fmt::format("backend error: send completion failed: local_qpn={}, status=5, opcode=2, vendor_err=0", qpn));
  }
  EXPECT_EQ(emu_.live(nullptr), 0u);
}

TEST_F(EmuTransfer, ManyReadsKeepWithinTheSendQueue) {
  auto a = engine({"emu_rdma1"}, 1);
  auto b = engine({"emu_rdma1"}, 1);
  Buffer a_src(1 << 20), a_dst(1 << 20), b_src(1 << 20), b_dst(1 << 20);
  b_src.fill(9);
  register_all(*a, a_src, a_dst);
  register_all(*b, b_src, b_dst);
  connect(*a, "b", *b, "a");
  const auto posts_before = emu_.calls("ibv_post_send");
  // 300 requests on one queue pair: the emulator refuses any post beyond 128
  // outstanding, so success means the limit held.
  auto moved = transfer_blocking(*a, TransferOp::kRead, "b", pieces(a_dst.addr(), b_src.addr(), 300 * 1024, 1024));
  ASSERT_TRUE(moved.has_value()) << moved.error().display_text();
  EXPECT_EQ(*moved, 300u * 1024);
  EXPECT_EQ(a_dst.mismatch(9, 0, 300 * 1024), -1);
  // 300 requests divided by 4 are 75 posts with no remainder.
  EXPECT_EQ(emu_.calls("ibv_post_send") - posts_before, 75u) << "groups of 4";
}

TEST_F(EmuTransfer, LiveObjectsReturnToZeroAfterEveryFailurePath) {
  struct Row {
    const char* name;
    // The call to fail, its errno, and which call it is, counted from the moment the plan is
    // armed.
    const char* plan;
    int stage;  // 0: create fails, 1: register fails, 2: prepare fails, 3: complete fails
    std::string want;
  };
  // Queue pairs are made NIC by NIC, two on each, so the third is qp_idx=0 of emu_rdma1 and the
  // fourth is qp_idx=1. The second completion queue still belongs to the creation of the first
  // queue pair.
  const Row rows[] = {
      {"PD of the second NIC", "ibv_alloc_pd:ENOMEM:2", 0,
       "backend error: ibv_alloc_pd failed: Cannot allocate memory (os error 12)"},
      {"registration on the second NIC", "ibv_reg_mr:ENOMEM:2", 1,
       "backend error: ibv_reg_mr failed: Cannot allocate memory (os error 12)"},
      {"third queue pair", "ibv_create_qp:ENOMEM:3", 2,
       "backend error: QP creation failed on nic=emu_rdma1 qp_idx=0: backend error: ibv_create_qp_ex failed: Cannot "
       "allocate memory (os error 12)"},
      {"second completion queue", "ibv_create_cq:ENOMEM:2", 2,
       "backend error: QP creation failed on nic=emu_rdma0 qp_idx=0: backend error: ibv_create_cq failed: Cannot "
       "allocate memory (os error 12)"},
      {"INIT of the fourth queue pair", "ibv_modify_qp:EINVAL:4", 2,
       "backend error: QP creation failed on nic=emu_rdma1 qp_idx=1: backend error: ibv_modify_qp(INIT) failed: "
       "Invalid argument (os error 22)"},
      {"RTR of the first queue pair", "ibv_modify_qp:EINVAL:1", 3,
       "backend error: ibv_modify_qp(RTR) failed: Invalid argument (os error 22)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      // Each row arms its plan just before the step that should fail. Armed earlier, the steps
      // before it could use up the count.
      emu_.clear();
      if (row.stage == 0) ASSERT_EQ(emu_.arm(row.plan), 0);
      auto created = TransferEngine::create(kBothNics, 2);
      if (row.stage == 0) {
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().display_text(), row.want);
        EXPECT_EQ(emu_.live(nullptr), 0u);
        continue;
      }
      ASSERT_TRUE(created.has_value());
      auto& e = *created;
      Buffer buf(1 << 20);
      const HostRegion region{buf.addr(), buf.size()};
      if (row.stage == 1) ASSERT_EQ(emu_.arm(row.plan), 0);
      auto registered = e->register_memory({&region, 1});
      if (row.stage == 1) {
        ASSERT_FALSE(registered.has_value());
        EXPECT_EQ(registered.error().display_text(), row.want);
        EXPECT_EQ(emu_.live("mr"), 0u) << "the first NIC's registration was undone";
        continue;
      }
      ASSERT_TRUE(registered.has_value());
      if (row.stage == 2) ASSERT_EQ(emu_.arm(row.plan), 0);
      auto outcome = e->get_or_prepare("peer");
      if (row.stage == 2) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().display_text(), row.want);
        // Counted by kind, since the engine is still alive and keeps its memory registrations.
        EXPECT_EQ(emu_.live("qp"), 0u);
        EXPECT_EQ(emu_.live("cq"), 0u);
        continue;
      }
      ASSERT_TRUE(outcome.has_value());
      NeedsHandshake attempt = std::get<NeedsHandshake>(std::move(*outcome));
      // A real second engine supplies valid metadata, so complete() gets as far as changing the
      // queue pair. Its own INIT calls are finished before the plan is armed.
      auto other = engine(kBothNics, 2);
      auto theirs = other->get_or_prepare("me");
      ASSERT_TRUE(theirs.has_value());
      NeedsHandshake their_attempt = std::get<NeedsHandshake>(std::move(*theirs));
      emu_.clear();
      ASSERT_EQ(emu_.arm(row.plan), 0);  // counted from here: the next modify is our first RTR
      auto done = attempt.complete(their_attempt.local());
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().display_text(), row.want);
      // A failed completion must not leave a usable connection behind.
      EXPECT_EQ(e->num_qps(), 0u);
    }
    EXPECT_EQ(emu_.live(nullptr), 0u) << "after dropping the engines";
  }
}

TEST_F(EmuTransfer, UnregisteredRegionStaysUntilTheBatchHoldingItAnswers) {
  auto a = engine({"emu_rdma0"}, 1);
  auto b = engine({"emu_rdma0"}, 1);
  Buffer a_src(1 << 20), a_dst(1 << 20), b_src(1 << 20), b_dst(1 << 20);
  register_all(*a, a_src, a_dst);
  register_all(*b, b_src, b_dst);
  connect(*a, "b", *b, "a");
  // Two regions on each of two engines, with one NIC per engine.
  EXPECT_EQ(emu_.live("mr"), 4u);
  // With completions held, the batch stays in flight and keeps its hold on a_dst.
  emu_.stall(1);
  auto rx = a->batch_transfer_async(TransferOp::kRead, "b", pieces(a_dst.addr(), b_src.addr(), 4096, 4096));
  ASSERT_TRUE(rx.has_value());
  const std::uint64_t bases[] = {a_dst.addr(), a_src.addr()};
  ASSERT_TRUE(a->unregister_memory(bases).has_value());
  EXPECT_EQ(emu_.live("mr"), 3u) << "a_src is gone; a_dst is held by the batch";
  emu_.stall(0);
  auto reply = (*rx)[0].recv_blocking();
  ASSERT_TRUE(reply && reply->has_value());
  // The count is taken straight after the reply, so the engine has to release the region before it
  // answers. The two left are those of b.
  EXPECT_EQ(emu_.live("mr"), 2u);
}

TEST_F(EmuTransfer, CompletionsThatNeverComeFailTheBatchAndDropTheConnection) {
  // Only a posts requests, so only a needs the short deadline.
  auto a = engine({"emu_rdma0"}, 1, 200ms);
  auto b = engine({"emu_rdma0"}, 1);
  Buffer a_src(1 << 20), a_dst(1 << 20), b_src(1 << 20), b_dst(1 << 20);
  register_all(*a, a_src, a_dst);
  register_all(*b, b_src, b_dst);
  connect(*a, "b", *b, "a");
  emu_.stall(1);
  auto stuck = transfer_blocking(*a, TransferOp::kRead, "b", pieces(a_dst.addr(), b_src.addr(), 8 * 4096, 4096));
  ASSERT_FALSE(stuck.has_value());
  EXPECT_NE(stuck.error().display_text().find("send completion timed out"), std::string::npos);
  // The timeout removes the whole connection, not just the batch: its requests may still be
  // outstanding on the queue pair.
  EXPECT_EQ(a->num_qps(), 0u);
  emu_.stall(0);
}

// ---- two processes ----

// The peer: started by the tests below as a second process.
TEST(EmuPeer, DISABLED_Serve) {
  // The DISABLED_ prefix keeps this out of ordinary runs. If disabled tests are run by hand, the
  // variable with the pipe ends is absent and the test skips.
  auto ch = emu_test::peer_channel_from_env();
  if (!ch) GTEST_SKIP() << "only runs as a started peer";
  // Ends the process at once with the serving loop's result as exit status, without returning to
  // the test runner. The engine and buffers are locals of serve_as_peer and are already destroyed.
  std::_Exit(emu_test::serve_as_peer(*ch));
}

class EmuTwoProcesses : public EmuTransfer {
 protected:
  // Starts the peer, sends the parameters as its first message and waits for the addresses of its
  // buffers. Only the source address is kept, in peer_src_, which stays 0 if no valid answer came.
  std::unique_ptr<emu_test::PeerProcess> start_peer(std::size_t qps, std::size_t bytes, unsigned seed) {
    auto peer = std::make_unique<emu_test::PeerProcess>(
        std::vector<std::string>{"--gtest_filter=EmuPeer.DISABLED_Serve", "--gtest_also_run_disabled_tests"});
    EXPECT_TRUE(peer->ok());
    EXPECT_TRUE(peer->channel().send(fmt::format("{} {} {}", qps, bytes, seed)));
    auto ready = peer->channel().recv();
    EXPECT_TRUE(ready && ready->rfind("ready ", 0) == 0) << (ready ? *ready : "no answer");
    unsigned long long src = 0, dst = 0;
    if (ready) std::sscanf(ready->c_str(), "ready %llu %llu", &src, &dst);
    peer_src_ = src;
    return peer;
  }
  // An address in the peer's memory: valid as the remote side of a descriptor, never to be
  // dereferenced here.
  std::uint64_t peer_src_ = 0;
};

TEST_F(EmuTwoProcesses, HandshakeThenEachReadsTheOther) {
  {
    auto peer = start_peer(2, kBytes, 77);
    auto e = engine(kBothNics, 2);
    Buffer src(kBytes), dst(kBytes);
    src.fill(55);
    register_all(*e, src, dst);
    auto hs = emu_test::handshake_with_peer(*e, peer->channel(), "peer");
    ASSERT_TRUE(hs.has_value()) << hs.error().display_text();
    // 4 MiB in pieces of 16 KiB makes 256 descriptors; seed 77 is the one the peer was started
    // with.
    auto moved = transfer_blocking(*e, TransferOp::kRead, "peer", pieces(dst.addr(), peer_src_, kBytes, 16 << 10));
    ASSERT_TRUE(moved.has_value()) << moved.error().display_text();
    EXPECT_EQ(*moved, kBytes);
    EXPECT_EQ(dst.mismatch(77, 0, kBytes), -1);
    // The one handshake serves both directions. The peer reads src in 16 pieces of 256 KiB and
    // checks the bytes against seed 55 itself, so "ok" covers the content as well as the length.
    ASSERT_TRUE(peer->channel().send(fmt::format("read {} {} {} {}", src.addr(), kBytes, 256 << 10, 55)));
    auto answer = peer->channel().recv();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "ok");
    ASSERT_TRUE(peer->channel().send("quit"));
    // Waiting here also clears the stored pid, so the destructor does not signal a process that is
    // already gone.
    EXPECT_EQ(peer->wait_exit(), 0);
  }
  EXPECT_EQ(emu_.live(nullptr), 0u);
}

TEST_F(EmuTwoProcesses, PeerDyingMidBatchGivesAnError) {
  auto peer = start_peer(1, kBytes, 5);
  auto e = engine({"emu_rdma0", "emu_rdma1"}, 1);
  Buffer src(kBytes), dst(kBytes);
  register_all(*e, src, dst);
  ASSERT_TRUE(emu_test::handshake_with_peer(*e, peer->channel(), "peer").has_value());
  // Completions are held while the first requests run; the peer dies before
  // the rest are posted.
  emu_.stall(1);
  // 1024 requests share two queue pairs that hold at most 128 each, so at least 768 are still
  // unposted while completions are held.
  auto rx = e->batch_transfer_async(TransferOp::kRead, "peer", pieces(dst.addr(), peer_src_, kBytes, 4096));
  ASSERT_TRUE(rx.has_value());
  // This also waits for the process to end, so the peer is certainly gone when completions resume.
  peer->kill_now();
  emu_.stall(0);
  std::optional<TransferError> error;
  for (BatchReceiver& r : *rx) {
    auto reply = r.recv_blocking();
    // The outer result says that a reply arrived, the inner one whether the transfer succeeded.
    // Even with a dead peer, each receiver must get an answer.
    ASSERT_TRUE(reply.has_value());
    if (!reply->has_value()) error = reply->error();
  }
  ASSERT_TRUE(error.has_value());
  // Status 12 is IBV_WC_RETRY_EXC_ERR: the transport gave up on a peer that no longer responds.
  EXPECT_NE(error->display_text().find("status=12"), std::string::npos) << error->display_text();
}

}  // namespace
}  // namespace nimbra::transfer
