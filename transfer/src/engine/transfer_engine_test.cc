/*
 * Drives real TransferEngine objects against an in-process fake verbs device table, so handshakes,
 * memory registration and batches run without an RDMA NIC. The tests either connect two engines to
 * each other or connect one engine to a made-up peer whose metadata is built by hand, then post
 * reads and inspect what the fake recorded. The engines, their worker threads and the tests share
 * one fake world: it is reset before a test, supplies the devices, can hold back completions or
 * fail a chosen call, and counts live objects, which must be back at zero when the test body has
 * ended.
 */
#include "transfer/src/engine/transfer_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "transfer/src/rc_backend/fake_verbs_for_test.h"

namespace nimbra::transfer {
namespace {

using namespace std::chrono_literals;

// Threads of this process with that name (as the kernel keeps it: 15 bytes).
int threads_named(const std::string& name) {
  int n = 0;
  // The directory holds one entry per live thread of the process, so workers of every engine alive
  // at that moment are counted together.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    n += text == name;
  }
  return n;
}

// Fixture with the two-NIC fake world and the helpers for taking a handshake from prepare to
// connected. It keeps no engine itself: engines, guards and receivers are locals of the test body.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::world().reset();
    fake::world().devices = {fake::roce_device("n0"), fake::roce_device("n1")};
  }
  // Runs after the test body has returned and its locals are destroyed, so an object still alive
  // here was leaked by an engine or is kept by a handle that outlived the body.
  void TearDown() override { EXPECT_EQ(fake::world().live_objects, 0) << "the engines released every object"; }

  std::shared_ptr<TransferEngine> engine(std::vector<std::string> nics, std::size_t qps,
                                         std::chrono::milliseconds deadline = 10s) {
    // The sysfs root names a path that should not exist, so the results do not depend on the NUMA
    // layout of the machine running the tests.
    auto e = TransferEngine::create(nics, qps, EngineOptions{deadline, "/nonexistent-sysfs"}, &fake::fake_verbs());
    // The streamed operand is evaluated only when the expectation fails, so error() is never
    // called on a result that holds a value.
    EXPECT_TRUE(e.has_value()) << e.error().display_text();
    return e ? *e : nullptr;
  }

  static NeedsHandshake needs(TransferResult<PrepareOutcome> outcome) {
    EXPECT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<NeedsHandshake>(*outcome));
    // Moving the guard out leaves a spent one in the variant. That matters because `outcome` is
    // destroyed on return, and a guard that still counted as live would abort the attempt just
    // handed to the caller.
    return std::get<NeedsHandshake>(std::move(*outcome));
  }

  // Connects a (knowing b as `b_name`) and b (knowing a as `a_name`) as the
  // fetching and the serving side do.
  static void connect(TransferEngine& a, const std::string& b_name, TransferEngine& b, const std::string& a_name) {
    // The fetching side prepares first, since its metadata is what the serving side completes
    // with. The serving side drops a connection it may still have under that address before
    // preparing; otherwise get_or_prepare would answer Established and there would be no guard to
    // complete.
    NeedsHandshake client = needs(a.get_or_prepare(b_name));
    b.invalidate_connection(a_name);
    NeedsHandshake server = needs(b.get_or_prepare(a_name));
    // Copied because complete() spends the guard that owns this metadata, while the client needs
    // it afterwards to finish its own half.
    const HandshakeMetadata server_local = server.local();
    ASSERT_TRUE(server.complete(client.local()).has_value());
    ASSERT_TRUE(client.complete(server_local).has_value());
  }

  // Metadata of a made-up peer: every NIC with `qps` endpoints numbered from
  // `first_qpn` and the given regions.
  static HandshakeMetadata peer_meta(std::size_t nics, std::size_t qps, std::uint32_t first_qpn,
                                     std::vector<RegisteredMemoryRegion> regions = {}) {
    HandshakeMetadata m;
    for (std::size_t i = 0; i < nics; ++i) {
      NicHandshake n;
      for (std::size_t q = 0; q < qps; ++q) {
        // Numbering restarts on each NIC: with 2 NICs, 4 queue pairs and first_qpn 900, both NICs
        // list 900 to 903.
        n.endpoints.push_back(RcEndpoint{{}, 0, first_qpn + static_cast<std::uint32_t>(q), 1});
      }
      n.memory_regions = regions;
      m.nics.push_back(n);
    }
    return m;
  }

  static TransferStatus connect_made_up(TransferEngine& e, const std::string& peer, const HandshakeMetadata& remote) {
    // A failed complete() has already aborted the attempt, so the guard going out of scope here
    // has nothing left to undo and the same peer name can be used again.
    NeedsHandshake attempt = needs(e.get_or_prepare(peer));
    return attempt.complete(remote);
  }

  // Blocks on the receivers one after another, so replies come back in receiver order, whichever
  // queue pair finishes first. A command dropped without an answer becomes a "closed" backend
  // error, which lets callers treat it like any other failed reply.
  static std::vector<BatchReply> wait_all(std::vector<BatchReceiver> receivers) {
    std::vector<BatchReply> out;
    for (BatchReceiver& rx : receivers) {
      auto r = rx.recv_blocking();
      out.push_back(r ? std::move(*r) : BatchReply(std::unexpected(TransferError::backend("closed"))));
    }
    return out;
  }
};

TEST_F(EngineTest, CreateArgumentErrors) {
  struct Row {
    const char* name;
    std::vector<std::string> nics;
    std::size_t qps;
    std::string want;
  };
  // Whitespace alone counts as blank, but a name with other characters is not trimmed: " n0" is
  // looked up with its space, hence the two spaces in the expected message.
  const Row rows[] = {
      {"no names", {}, 2, "invalid argument: nic_names is empty"},
      {"zero queue pairs", {"n0"}, 0, "invalid argument: qps_per_peer must be > 0"},
      {"blank name after a good one", {"n0", " \t"}, 2, "invalid argument: nic_name is empty"},
      {"leading blank is looked up as given", {" n0"}, 2, "rdma device not found:  n0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = TransferEngine::create(row.nics, row.qps, EngineOptions{10s, "/nonexistent-sysfs"}, &fake::fake_verbs());
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().display_text(), row.want);
    // In the row with a good name before the blank one, this also shows that whatever was opened
    // for n0 is released when a later name fails.
    EXPECT_EQ(fake::world().live_objects, 0);
  }
}

TEST_F(EngineTest, PrepareIsSingleFlightAndAnAbandonedAttemptIsAborted) {
  auto e = engine({"n0", "n1"}, 2);
  std::vector<std::uint32_t> first_qpns;
  {
    NeedsHandshake first = needs(e->get_or_prepare("peer"));
    ASSERT_EQ(first.local().nics.size(), 2u);
    std::vector<std::uint32_t> psns;
    for (const NicHandshake& nic : first.local().nics) {
      ASSERT_EQ(nic.endpoints.size(), 2u);
      EXPECT_TRUE(nic.memory_regions.empty());
      for (const RcEndpoint& ep : nic.endpoints) {
        psns.push_back(ep.psn);
        first_qpns.push_back(ep.qp_num);
      }
    }
    // The sequence runs on across NICs instead of restarting: NIC 0 gets 1 and 2, NIC 1 gets 3 and
    // 4.
    EXPECT_EQ(psns, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    auto second = e->get_or_prepare("peer");
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::holds_alternative<InProgress>(*second));
    // `first` goes out of scope unfinished, as when its caller is cancelled.
  }
  NeedsHandshake third = needs(e->get_or_prepare("peer"));
  // The first attempt used 1 to 4 and the refused second call used none, so this one starts at 5.
  // Aborting does not give numbers back, so after 5 to 8 the fourth attempt starts at 9.
  EXPECT_EQ(third.local().nics[0].endpoints[0].psn, 5u);
  EXPECT_NE(third.local().nics[0].endpoints[0].qp_num, first_qpns[0]);
  third.abort();
  NeedsHandshake fourth = needs(e->get_or_prepare("peer"));
  EXPECT_EQ(fourth.local().nics[0].endpoints[0].psn, 9u);
}

TEST_F(EngineTest, HandshakeConnectsBothSidesUnderTheirAddresses) {
  auto a = engine({"n0", "n1"}, 4);
  auto b = engine({"n0", "n1"}, 4);
  connect(*a, "10.0.0.2:50055", *b, "10.0.0.1:50055");
  // The thread name has 17 characters, so the kernel's 15-byte limit cuts off the final "on";
  // searching for the full name would find nothing.
  EXPECT_EQ(threads_named("nimbra-rc-sessi"), 16) << "one worker per queue pair: 2 engines x 2 NICs x 4";
  // One peer on two NICs gives 2, although 8 queue pairs exist on this side.
  EXPECT_EQ(a->num_qps(), 2u);
  EXPECT_EQ(b->num_qps(), 2u);
  auto established = a->get_or_prepare("10.0.0.2:50055");
  ASSERT_TRUE(established.has_value());
  EXPECT_TRUE(std::holds_alternative<Established>(*established));
  auto meta = a->local_meta_for("10.0.0.2:50055");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->nics.size(), 2u);
  EXPECT_FALSE(a->local_meta_for("10.0.0.9:50055").has_value());

  // Completing again by name: already connected, nothing pending; success.
  EXPECT_TRUE(a->complete_handshake("10.0.0.2:50055", *meta, peer_meta(2, 4, 900)).has_value());
  EXPECT_EQ(a->num_qps(), 2u);

  a->invalidate_connection("10.0.0.9:50055");  // unknown: nothing
  EXPECT_EQ(a->num_qps(), 2u);
  a->invalidate_connection("10.0.0.2:50055");
  EXPECT_EQ(a->num_qps(), 0u);
  // Only a's 8 workers are gone; b still holds its side, because invalidating is local. The count
  // is read straight after the call, so the workers must have ended before invalidate_connection
  // returns.
  EXPECT_EQ(threads_named("nimbra-rc-sessi"), 8) << "the dropped connection's workers ended";
}

TEST_F(EngineTest, CompleteRejectsMetadataThatDoesNotFit) {
  auto e = engine({"n0", "n1"}, 2);
  struct Row {
    const char* name;
    HandshakeMetadata remote;
    std::string want;
  };
  HandshakeMetadata short_nic1 = peer_meta(2, 2, 500);
  // NIC 0 still matches, so the error has to come from checking each NIC separately and must name
  // nic=1 with remote=1.
  short_nic1.nics[1].endpoints.pop_back();
  HandshakeMetadata empty_endpoints = peer_meta(2, 0, 500);
  // The first region covers 0x1000 up to and including 0x10FF, so the two share exactly one byte,
  // the smallest possible overlap.
  const std::vector<RegisteredMemoryRegion> overlapping = {{0x1000, 0x100, 1}, {0x10FF, 0x10, 2}};
  const Row rows[] = {
      {"NIC count", peer_meta(1, 2, 500), "invalid argument: remote NIC count mismatch in handshake"},
      {"one endpoint fewer on NIC 1", short_nic1, "backend error: remote qps_per_peer mismatch on nic=1: local=2, remote=1"},
      {"no endpoints", empty_endpoints, "backend error: remote qps_per_peer mismatch on nic=0: local=2, remote=0"},
      {"zero-length region", peer_meta(2, 2, 500, {{0x1000, 0, 1}}),
       "backend error: handshake response contains zero-length memory region"},
      {"region past the end of memory", peer_meta(2, 2, 500, {{UINT64_MAX - 4, 8, 1}}),
       "backend error: handshake response contains memory region overflow"},
      {"overlapping regions", peer_meta(2, 2, 500, overlapping),
       "backend error: handshake response contains overlapping memory regions"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto done = connect_made_up(*e, "peer", row.remote);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().display_text(), row.want);
    EXPECT_EQ(e->num_qps(), 0u);
    // The attempt was aborted: a new one can start.
    auto again = e->get_or_prepare("peer");
    ASSERT_TRUE(again.has_value());
    // The guard inside `again` is destroyed at the end of the iteration, which aborts that attempt
    // and lets the next row prepare "peer" afresh.
    EXPECT_TRUE(std::holds_alternative<NeedsHandshake>(*again));
  }
  // Touching regions are fine.
  EXPECT_TRUE(connect_made_up(*e, "peer2", peer_meta(2, 2, 500, {{0x2000, 0x100, 1}, {0x1F00, 0x100, 2}})).has_value());
}

TEST_F(EngineTest, PeersWithEqualQueuePairNumbersKeepSeparateConnections) {
  auto e = engine({"n0"}, 1);
  std::vector<std::uint8_t> local(4096);
  const HostRegion region{reinterpret_cast<std::uint64_t>(local.data()), local.size()};
  ASSERT_TRUE(e->register_memory({&region, 1}).has_value());
  // Both made-up peers advertise queue pair 7 and the same region.
  ASSERT_TRUE(connect_made_up(*e, "peer-x", peer_meta(1, 1, 7, {{0x10000, 0x1000, 11}})).has_value());
  // Both peers advertise queue pair number 7, so state keyed by the remote number would mix them
  // up. Their regions differ in address, which lets the read below tell whose metadata survived.
  ASSERT_TRUE(connect_made_up(*e, "peer-y", peer_meta(1, 1, 7, {{0x20000, 0x1000, 22}})).has_value());
  EXPECT_EQ(e->num_qps(), 2u);
  e->invalidate_connection("peer-x");
  EXPECT_EQ(e->num_qps(), 1u);
  // The range 0x20010 to 0x20050 lies only in peer-y's region, so the read can succeed only if
  // dropping peer-x left peer-y's regions and queue pair in place.
  const TransferDesc d{region.addr, 0x20010, 64};
  auto rx = e->batch_transfer_async(TransferOp::kRead, "peer-y", {&d, 1});
  ASSERT_TRUE(rx.has_value()) << rx.error().display_text();
  auto replies = wait_all(std::move(*rx));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].has_value());
  auto gone = e->batch_transfer_async(TransferOp::kRead, "peer-x", {&d, 1});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display_text(), "backend error: no connection for remote addr peer-x");
}

TEST_F(EngineTest, RegisteredRegionsAreAdvertisedSortedPerNic) {
  auto e = engine({"n0", "n1"}, 1);
  std::vector<std::uint8_t> a(8192), b(4096);
  // The allocator may place the two buffers in either order, so the lower address is worked out
  // here rather than assumed to be a's.
  const std::uint64_t lo = std::min(reinterpret_cast<std::uint64_t>(a.data()), reinterpret_cast<std::uint64_t>(b.data()));
  const HostRegion regions[] = {{reinterpret_cast<std::uint64_t>(a.data()), a.size()},
                                {reinterpret_cast<std::uint64_t>(b.data()), b.size()}};
  ASSERT_TRUE(e->register_memory(regions).has_value());
  ASSERT_TRUE(e->register_memory({&regions[1], 1}).has_value());  // same base again: one entry
  for (int access : fake::world().mr_access) EXPECT_EQ(access, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
  NeedsHandshake attempt = needs(e->get_or_prepare("peer"));
  for (const NicHandshake& nic : attempt.local().nics) {
    ASSERT_EQ(nic.memory_regions.size(), 2u);
    EXPECT_EQ(nic.memory_regions[0].base_ptr, lo);
    EXPECT_LT(nic.memory_regions[0].base_ptr, nic.memory_regions[1].base_ptr);
  }
  // Each NIC has its own registration of the same memory, and a peer must use the key belonging to
  // the NIC it reads through.
  EXPECT_NE(attempt.local().nics[0].memory_regions[0].rkey, attempt.local().nics[1].memory_regions[0].rkey);
  attempt.abort();

  const HostRegion zero{0x1000, 0};
  auto z = e->register_memory({&zero, 1});
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().display_text(), "invalid argument: len must be non-zero");

  // The unknown base sits in the middle to pin down partial failure: bases are handled in order,
  // the first unknown one stops the call, and removals made before it are not rolled back.
  const std::uint64_t bases[] = {regions[0].addr, 0xdead000, regions[1].addr};
  auto un = e->unregister_memory(bases);
  ASSERT_FALSE(un.has_value());
  EXPECT_EQ(un.error().display_text(), "memory is not registered: ptr=0xdead000");
  auto again = e->unregister_memory({&bases[0], 1});
  ASSERT_FALSE(again.has_value()) << "the base before the unknown one was removed";
  EXPECT_TRUE(e->unregister_memory({&bases[2], 1}).has_value()) << "the base after it was not touched";
}

TEST_F(EngineTest, BatchSpreadsOverQueuePairsFromARotatingStart) {
  auto e = engine({"n0"}, 4);
  std::vector<std::uint8_t> local(1 << 16);
  const HostRegion region{reinterpret_cast<std::uint64_t>(local.data()), local.size()};
  ASSERT_TRUE(e->register_memory({&region, 1}).has_value());
  // The attempt is completed by hand here because the local queue pair numbers have to be read
  // from the guard before it is spent; they map posted requests back to queue pair indexes.
  NeedsHandshake attempt = needs(e->get_or_prepare("peer"));
  std::vector<std::uint32_t> qpns;
  for (const RcEndpoint& ep : attempt.local().nics[0].endpoints) qpns.push_back(ep.qp_num);
  ASSERT_TRUE(attempt.complete(peer_meta(1, 4, 700, {{0x100000, 0x100000, 5}})).has_value());

  std::vector<TransferDesc> descs;
  for (int i = 0; i < 10; ++i) descs.push_back(TransferDesc{region.addr + 64u * i, 0x100000 + 64u * i, 64});
  auto per_qp_counts = [&] {
    std::vector<int> counts(4, 0);
    // Worker threads append to this list, so it is read under the world's mutex. Clearing it makes
    // the next call count only the next batch.
    std::lock_guard<std::mutex> lock(fake::world().mu);
    for (const fake::PostedWr& wr : fake::world().posted) {
      for (std::size_t q = 0; q < 4; ++q) counts[q] += wr.qp_num == qpns[q];
    }
    fake::world().posted.clear();
    return counts;
  };
  auto first = e->batch_transfer_async(TransferOp::kRead, "peer", descs);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 4u);
  for (const BatchReply& r : wait_all(std::move(*first))) EXPECT_TRUE(r.has_value());
  // Ten descriptors over four queue pairs give two each with two left over, and the extras go to
  // the starting queue pair and the one after it.
  EXPECT_EQ(per_qp_counts(), (std::vector<int>{3, 3, 2, 2}));
  auto second = e->batch_transfer_async(TransferOp::kRead, "peer", descs);
  ASSERT_TRUE(second.has_value());
  std::uint64_t total = 0;
  for (const BatchReply& r : wait_all(std::move(*second))) total += r.value_or(0);
  EXPECT_EQ(total, 640u);
  // The start has moved on by one queue pair, not by the number of descriptors sent, so the extras
  // now fall on indexes 1 and 2.
  EXPECT_EQ(per_qp_counts(), (std::vector<int>{2, 3, 3, 2}));

  auto none = e->batch_transfer_async(TransferOp::kRead, "peer", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(EngineTest, BatchDescriptorErrorsSendNothing) {
  auto e = engine({"n0"}, 2);
  std::vector<std::uint8_t> local(4096);
  const std::uint64_t base = reinterpret_cast<std::uint64_t>(local.data());
  const HostRegion region{base, local.size()};
  ASSERT_TRUE(e->register_memory({&region, 1}).has_value());
  ASSERT_TRUE(connect_made_up(*e, "peer", peer_meta(1, 2, 700, {{0x10000, 0x1000, 5}, {0x11000, 0x1000, 6}})).has_value());
  ASSERT_TRUE(connect_made_up(*e, "bare", peer_meta(1, 2, 800)).has_value());
  struct Row {
    const char* name;
    std::string peer;
    TransferDesc desc;
    std::string want;
  };
  // The local row asks for 4089 bytes from offset 8, ending at 4097 in a 4096-byte region. The
  // remote row covers 0x10FF0 to 0x11010, crossing the border at 0x11000: every byte is
  // advertised, yet a descriptor must fit inside a single region.
  const Row rows[] = {
      {"no connection", "stranger", {base, 0x10000, 8}, "backend error: no connection for remote addr stranger"},
      {"zero length", "peer", {base, 0x10000, 0}, "invalid argument: len must be non-zero"},
      {"one byte past the local region", "peer", {base + 8, 0x10000, 4096 - 7},
       fmt::format("memory is not registered: ptr={:#x}", base + 8)},
      {"remote range across two touching regions", "peer", {base, 0x10FF0, 32},
       "invalid argument: remote memory not found in handshake snapshot"},
      {"peer without regions", "bare", {base, 0x10000, 8},
       "invalid argument: remote memory not found in handshake snapshot"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A valid descriptor comes first in every batch, so an empty posted list proves that all
    // descriptors are checked before any request goes out.
    const TransferDesc good{base, 0x10000, 8};
    const TransferDesc descs[] = {good, row.desc};
    auto rx = e->batch_transfer_async(TransferOp::kRead, row.peer, descs);
    ASSERT_FALSE(rx.has_value());
    EXPECT_EQ(rx.error().display_text(), row.want);
    EXPECT_TRUE(fake::world().posted.empty()) << "nothing was sent";
  }
}

TEST_F(EngineTest, UnregisteringWhileABatchIsInFlightDeregistersAfterItsReply) {
  auto e = engine({"n0"}, 1);
  std::vector<std::uint8_t> local(4096);
  const HostRegion region{reinterpret_cast<std::uint64_t>(local.data()), local.size()};
  ASSERT_TRUE(e->register_memory({&region, 1}).has_value());
  ASSERT_TRUE(connect_made_up(*e, "peer", peer_meta(1, 1, 700, {{0x10000, 0x1000, 5}})).has_value());
  fake::world().hold = true;
  const TransferDesc d{region.addr, 0x10000, 64};
  auto rx = e->batch_transfer_async(TransferOp::kRead, "peer", {&d, 1});
  ASSERT_TRUE(rx.has_value());
  // Succeeds at once, without waiting for the read: the engine forgets the base while the batch
  // keeps the registration itself alive.
  ASSERT_TRUE(e->unregister_memory({&region.addr, 1}).has_value());
  {
    std::lock_guard<std::mutex> lock(fake::world().mu);
    EXPECT_EQ(fake::world().calls["ibv_dereg_mr"], 0) << "the batch still holds the registration";
  }
  fake::world().release_held();
  auto replies = wait_all(std::move(*rx));
  ASSERT_TRUE(replies[0].has_value());
  std::lock_guard<std::mutex> lock(fake::world().mu);
  // Read with no further waiting, so the batch must have let go of the registration by the time
  // its reply has been collected.
  EXPECT_EQ(fake::world().calls["ibv_dereg_mr"], 1);
}

TEST_F(EngineTest, ABatchPastItsDeadlineFailsAndDropsTheConnection) {
  auto e = engine({"n0"}, 2, 50ms);
  std::vector<std::uint8_t> local(4096);
  const HostRegion region{reinterpret_cast<std::uint64_t>(local.data()), local.size()};
  ASSERT_TRUE(e->register_memory({&region, 1}).has_value());
  ASSERT_TRUE(connect_made_up(*e, "peer", peer_meta(1, 2, 700, {{0x10000, 0x1000, 5}})).has_value());
  fake::world().hold = true;
  const TransferDesc d{region.addr, 0x10000, 64};
  // A single descriptor uses one of the two queue pairs, so there is one reply, yet its timeout
  // takes down the whole connection.
  auto rx = e->batch_transfer_async(TransferOp::kRead, "peer", {&d, 1});
  ASSERT_TRUE(rx.has_value());
  auto replies = wait_all(std::move(*rx));
  ASSERT_FALSE(replies[0].has_value());
  EXPECT_NE(replies[0].error().display_text().find("send completion timed out"), std::string::npos);
  EXPECT_EQ(e->num_qps(), 0u) << "the connection was invalidated before the reply";
  auto again = e->get_or_prepare("peer");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<NeedsHandshake>(*again));
  fake::world().release_held();
}

TEST_F(EngineTest, QueuePairCreationFailureLeavesNothingInProgress) {
  auto e = engine({"n0", "n1"}, 2);
  // The third creation call fails: NIC 0 takes the first two. Those two queue pairs must be
  // released again, which the live object count in TearDown verifies.
  fake::world().faults["ibv_create_qp"] = {3, ENOMEM};  // NIC 1, queue pair 0
  auto failed = e->get_or_prepare("peer");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display_text(),
            "backend error: QP creation failed on nic=n1 qp_idx=0: backend error: ibv_create_qp_ex failed: Cannot "
            "allocate memory (os error 12)");
  auto again = e->get_or_prepare("peer");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<NeedsHandshake>(*again));
}

}  // namespace
}  // namespace nimbra::transfer
