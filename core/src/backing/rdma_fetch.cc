/*
 * Fetches cached blocks from a peer server over RDMA. A fetch plans how many blocks it can read,
 * connects, and then works through them in chunks; each chunk has the peer lock its blocks, checks
 * the reply against what was asked, reads into newly allocated slabs and releases the lock. The
 * byte budget, stage times and counters run on from chunk to chunk, and the first short or failed
 * chunk ends the fetch with the blocks read so far. Slabs of a failed read pass to a background
 * task until its outstanding batches have ended, because the engine may still write into them.
 */
#include "core/src/backing/rdma_fetch.h"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/runtime/runtime.h"
#include "common/src/runtime/time.h"
#include "common/src/text/client_text.h"
#include "otel/src/metrics/attributes.h"

namespace nimbra::core::backing {
namespace {

constexpr std::string_view kLogTarget = "nimbra_core::backing::rdma_fetch";
using Clock = std::chrono::steady_clock;

// Built on first use and deliberately never freed, so the reference stays valid even for work that
// runs during process exit.
const otel::AttributeSet& status_ok() {
  static const auto* set = new otel::AttributeSet{{"status", std::string("ok")}};
  return *set;
}
const otel::AttributeSet& status_error() {
  static const auto* set = new otel::AttributeSet{{"status", std::string("error")}};
  return *set;
}

double seconds(Clock::duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}
double millis(Clock::duration d) { return seconds(d) * 1000.0; }

// Everything but `connect` adds up over the chunks of one fetch. A fetch that fails returns before
// these are logged.
struct StageTimes {
  Clock::duration connect{};
  Clock::duration query{};
  Clock::duration build_transfer_tasks{};
  Clock::duration submit_transfer{};
  Clock::duration rdma_wait{};
  Clock::duration rebuild{};
};

struct ReadCounters {
  std::uint64_t slots = 0;
  std::uint64_t descs = 0;
  std::uint64_t slabs = 0;
};

// The slabs and plan of reads handed to the engine, kept until every posted
// batch has answered (or its channel closed), then released.
void keep_until_drained(std::vector<BatchReceiver> posted, std::size_t from, NumaSlabs slabs, ReadPlan plan,
                        std::chrono::milliseconds linger = {}) {
  // Returning here destroys the by-value arguments, which lets go of the slabs at once. A positive
  // `linger` holds them even when no receiver is left to wait for.
  if (from >= posted.size() && linger.count() <= 0) return;  // nothing can land any more
  // The closure owns the receivers, slabs and plan. A lambda coroutine reaches its captures
  // through the closure object, so that object must live until the coroutine ends; the callable
  // itself is handed to spawn for this reason, not a coroutine already started from a local.
  auto drain = [posted = std::move(posted), from, slabs = std::move(slabs), plan = std::move(plan),
                linger]() mutable -> asio::awaitable<void> {
    if (linger.count() > 0) co_await common::rt::sleep(linger);
    for (std::size_t i = from; i < posted.size(); ++i) {
      // A reply, good or bad, and a closed channel both end the wait for this batch, so the
      // outcome does not matter.
      std::optional<BatchReply> ignored = co_await posted[i].recv();
      (void)ignored;
    }
    NIMBRA_DEBUG("RDMA fetch: late batches of a failed fetch ended; releasing their slabs");
  };
  // Detached, so the failed fetch can return to its caller without waiting for the late batches.
  common::rt::spawn(std::move(drain)).detach();
}

// Lives in the caller's frame rather than in await_batches, so that it can still be read after a
// timeout has cancelled the wait.
struct WaitProgress {
  std::size_t next = 0;  // the first receiver not yet answered
  std::optional<std::string> error;
};

// Waits for the batches in posting order and stops at the first failure, leaving the later ones
// unanswered. If the second of three batches fails, `next` is 2 and only the third is left to
// drain.
asio::awaitable<void> await_batches(std::vector<BatchReceiver>& posted, WaitProgress& progress) {
  while (progress.next < posted.size()) {
    std::optional<BatchReply> reply = co_await posted[progress.next].recv();
    // Advanced after the receive and before the reply is examined: a failed batch counts as
    // answered, a cancelled receive does not.
    ++progress.next;
    if (!reply) {
      progress.error = "RDMA transfer channel closed";
      co_return;
    }
    if (!*reply) {
      progress.error = fmt::format("RDMA transfer failed: {}", reply->error());
      co_return;
    }
  }
}

// Why a read of accepted blocks failed. Only a failed transfer (the engine
// refused the reads, a batch failed or never answered in time) says anything
// about the RDMA connection; the local steps before it (summing, this
// server's slab allocation, carving) fail this fetch alone.
struct ReadFailure {
  std::string text;
  bool transfer = false;

  static ReadFailure local(std::string text) { return ReadFailure{std::move(text), false}; }
  static ReadFailure in_transfer(std::string text) { return ReadFailure{std::move(text), true}; }
};

// Reads the accepted blocks into fresh slabs; the rebuilt blocks or the
// failure.
asio::awaitable<std::expected<FetchedBlocks, ReadFailure>> fetch_blocks_via_rdma(
    const std::string& remote, const std::string& namespace_, std::span<const PeerBlock> blocks,
    Clock::time_point deadline, RdmaFetchContext& ctx, StageTimes& stages, ReadCounters& counters) {
  // A reply with no acceptable block ends here as an empty success, without touching the allocator
  // or the engine.
  if (blocks.empty()) co_return FetchedBlocks{};
  // The order is fixed by what each step needs: the byte sums per NUMA node size the slabs, and
  // the plan places each read inside those slabs.
  auto bytes = sum_segment_bytes_by_numa(blocks, ctx.placement);
  if (!bytes) co_return std::unexpected(ReadFailure::local(std::move(bytes).error()));
  auto slabs = allocate_numa_slabs(*bytes, ctx.allocate);
  if (!slabs) co_return std::unexpected(ReadFailure::local(std::move(slabs).error()));
  counters.slabs += slabs->size();

  const Clock::time_point build_start = Clock::now();
  auto plan = build_read_plan(blocks, *slabs, ctx.placement);
  if (!plan) co_return std::unexpected(ReadFailure::local(std::move(plan).error()));
  counters.slots += plan->slots;
  counters.descs += plan->descs.size();
  if (plan->descs.empty()) co_return FetchedBlocks{};

  const Clock::time_point submit_start = Clock::now();
  BatchSubmission submission = ctx.engine->batch_read(remote, plan->descs);
  stages.build_transfer_tasks += submit_start - build_start;
  stages.submit_transfer += Clock::now() - submit_start;
  // Some batches may have been posted before the engine reported the error, and they can still
  // write into the slabs. All of them are therefore drained from index 0, after the `linger` the
  // engine asked for.
  if (submission.error) {
    keep_until_drained(std::move(submission.posted), 0, std::move(*slabs), std::move(*plan), submission.linger);
    co_return std::unexpected(
        ReadFailure::in_transfer(fmt::format("RDMA batch_transfer_async failed: {}", *submission.error)));
  }

  const Clock::time_point wait_start = Clock::now();
  WaitProgress progress;
  auto waited = co_await common::rt::timeout_at(deadline, await_batches(submission.posted, progress));
  stages.rdma_wait += Clock::now() - wait_start;
  // The wait can end badly in two ways: the deadline passed, or a batch reported an error. In
  // both, the slabs must outlive the batches that are still open.
  if (!waited || progress.error) {
    // A cancelled receive keeps its place: `next` is the first unanswered one.
    keep_until_drained(std::move(submission.posted), progress.next, std::move(*slabs), std::move(*plan));
    // `waited` alone decides which text is used: if the wait did finish, this branch was entered
    // because `progress.error` is set, so it can be dereferenced.
    co_return std::unexpected(
        ReadFailure::in_transfer(waited ? std::move(*progress.error) : std::string("RDMA transfer timed out")));
  }

  // Reached only when every batch has answered without an error, so the slabs hold the complete
  // data.
  const Clock::time_point rebuild_start = Clock::now();
  FetchedBlocks fetched = rebuild_blocks(namespace_, *plan);
  stages.rebuild += Clock::now() - rebuild_start;
  co_return fetched;
}

// One chunk of a fetch: what it read, and whether it failed (the failure is
// logged and counted by the chunk).
struct ChunkRead {
  FetchedBlocks blocks;
  std::uint64_t reported_bytes = 0;  // K + V of the blocks read, as the peer gave them
  std::uint64_t read_bytes = 0;      // what reading them allocated
  bool failed = false;
};

// Query -> accept -> read -> release for the hashes `asked`, under one lock of
// the peer; reads at most `byte_budget` bytes.
asio::awaitable<ChunkRead> fetch_chunk(const std::string& remote, const std::shared_ptr<PeerClient>& client,
                                       const std::string& requester_id, const std::string& namespace_,
                                       std::span<const Hash> asked, const BlockLayout& layout,
                                       std::uint64_t byte_budget, RdmaFetchContext& ctx, StageTimes& stages,
                                       ReadCounters& counters) {
  // `failed` separates an error from a chunk that merely brought fewer blocks than asked. Both end
  // the fetch, but only an error is counted as one.
  ChunkRead out;
  const Clock::time_point query_start = Clock::now();
  std::expected<PeerLockReply, PeerCallError> queried = co_await client->query_blocks_for_transfer(
      namespace_, std::vector<Hash>(asked.begin(), asked.end()), requester_id, query_reply_limit(asked, layout),
      ctx.limits.query);
  std::optional<std::string> query_error;
  if (!queried) {
    // The call can fail in two ways: the RPC itself, or a reply whose status is not ok. A reply
    // that carries no status is taken as a success.
    query_error = fmt::format("QueryBlocksForTransfer RPC failed: {}", queried.error().display_text());
  } else if (queried->status && !queried->status->ok) {
    query_error = fmt::format("remote returned error: {}", common::clipped(queried->status->message));
  }
  // This path leaves before the release calls further down, so only a successful query leads to a
  // release.
  if (query_error) {
    NIMBRA_WARN("Remote query to {} failed: {}", common::clipped(remote), *query_error);
    out.failed = true;
    co_return std::move(out);
  }
  PeerLockReply& reply = *queried;
  stages.query += Clock::now() - query_start;
  // The peer's lock began after the query was sent: the wait ends before it.
  const Clock::time_point deadline = query_start + read_time_limit(reply.lock_timeout_secs);

  // Only the leading blocks that are the hashes asked, within the byte
  // limit, of the loader's layout.
  const AcceptedBlocks accepted = accept_reply_blocks(reply.blocks, asked, byte_budget, layout);
  // SIZE_MAX stands for "none". The index of the offending block is also the number of blocks
  // before it, hence its double use in the message: index 3 means that blocks 0, 1 and 2 precede
  // it.
  if (accepted.mismatch != SIZE_MAX) {
    NIMBRA_WARN("Remote reply from {} lists a block that was not asked in its place (block {} of {}); reading the {} "
                "before it",
                common::clipped(remote), accepted.mismatch, reply.blocks.size(), accepted.mismatch);
  }
  if (accepted.over_limit) {
    NIMBRA_WARN("Remote reply from {} needs more than the fetch limit of {} bytes; reading its first {} block(s)",
                common::clipped(remote), ctx.max_fetch_bytes, accepted.count);
  }
  if (accepted.foreign != SIZE_MAX) {
    NIMBRA_WARN("Remote reply from {} lists a block of another layout (block {} of {}: {}); reading the {} before it",
                common::clipped(remote), accepted.foreign, reply.blocks.size(), accepted.foreign_reason,
                accepted.foreign);
  }
  // A view into `reply`, which stays in this coroutine's frame while the read below is suspended.
  const std::span<const PeerBlock> blocks(reply.blocks.data(), accepted.count);
  for (const PeerBlock& block : blocks) {
    for (const PeerSlot& slot : block.slots) {
      // The peer's own figures, used for the summary line and the byte metric. The budget of the
      // next chunk is reduced by `read_bytes` instead.
      out.reported_bytes = saturating_add(out.reported_bytes, slot_reported_bytes(slot));
    }
  }
  out.read_bytes = accepted.read_bytes;

  std::expected<FetchedBlocks, ReadFailure> fetched =
      co_await fetch_blocks_via_rdma(remote, namespace_, blocks, deadline, ctx, stages, counters);
  if (!fetched) {
    NIMBRA_WARN("RDMA transfer from {} failed: {}", common::clipped(remote), fetched.error().text);
    // Other fetches from this peer share the connection: it goes only when
    // the transfer itself failed.
    if (fetched.error().transfer) ctx.engine->invalidate_connection(remote);
    rdma_fetch::spawn_release_lock(client, reply.transfer_session_id, ctx.limits.release);
    out.failed = true;
    co_return std::move(out);
  }
  // Sent only after the read has ended, since the lock covers the blocks while they are being
  // read. It is not awaited, so the next chunk need not wait for it, and it is also sent when no
  // block was accepted.
  rdma_fetch::spawn_release_lock(client, reply.transfer_session_id, ctx.limits.release);
  out.blocks = std::move(*fetched);
  co_return std::move(out);
}

}  // namespace

// The client cache and the connect group are heap objects owned by the store, and fetch() passes
// plain pointers to them, so the store has to outlive its running fetches.
RdmaFetchStore::RdmaFetchStore(std::shared_ptr<MetaServerClient> metaserver, std::shared_ptr<RdmaFetchEngine> engine,
                               AllocateFn allocate, std::string advertise, PeerClientFactory peer_clients,
                               RdmaFetchOptions options)
    : advertise_(std::move(advertise)),
      metaserver_(std::move(metaserver)),
      engine_(std::move(engine)),
      allocate_(std::move(allocate)),
      peer_clients_(std::make_unique<PeerClientCache>(std::move(peer_clients))),
      connect_group_(std::make_unique<ConnectGroup>()),
      options_(std::move(options)) {
  // Logs the member, because the parameter has been moved from by now.
  NIMBRA_INFO("RDMA remote fetch enabled (advertise={})", advertise_);
}

asio::awaitable<std::expected<std::vector<NodePrefix>, std::string>> RdmaFetchStore::query_prefix(
    std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes) {
  if (!metaserver_) co_return std::unexpected(std::string("no MetaServer client"));
  auto reply = co_await metaserver_->query_prefix(std::move(namespace_), std::move(hashes));
  if (!reply) co_return reply;
  std::vector<NodePrefix> usable;
  usable.reserve(reply->size());
  std::size_t unusable = 0;
  std::string example;
  for (NodePrefix& entry : *reply) {
    // This server's own advertised name is kept whatever its form; other nodes must have a usable
    // peer address.
    if (entry.node != advertise_ && !is_peer_address(entry.node)) {
      // Only the first bad entry is kept as the example, so three bad nodes give one warning with
      // a count of 3.
      if (unusable++ == 0) example = common::clip(entry.node);
      continue;
    }
    usable.push_back(std::move(entry));
  }
  if (unusable > 0) {
    NIMBRA_WARN("Ignoring {} MetaServer node(s): not a host:port address (the first: \"{}\")", unusable, example);
  }
  co_return usable;
}

asio::awaitable<RemoteFetch> RdmaFetchStore::fetch(std::string node, std::string req_id, std::string namespace_,
                                                   std::vector<std::vector<std::uint8_t>> hashes,
                                                   BlockLayoutRef layout) {
  // The context is built anew for each fetch and moved into the task, which spends its own copy of
  // the limits.
  RdmaFetchContext ctx{engine_,
                       allocate_,
                       peer_clients_.get(),
                       connect_group_.get(),
                       NumaPlacement(options_.local_nodes),
                       options_.limits,
                       options_.max_fetch_bytes,
                       options_.reply_byte_limit,
                       options_.metrics};
  co_return co_await rdma_fetch::rdma_fetch_task(std::move(node), std::move(req_id), advertise_,
                                                 std::move(namespace_), std::move(hashes), std::move(layout),
                                                 std::move(ctx));
}

namespace rdma_fetch {

// Strings, hashes and context are taken by value so that the coroutine frame owns them across its
// suspensions.
asio::awaitable<RemoteFetch> rdma_fetch_task(std::string remote, std::string req_id, std::string requester_id,
                                             std::string namespace_, std::vector<Hash> hashes, BlockLayoutRef layout,
                                             RdmaFetchContext ctx) {
  // Without a layout neither the block size nor the reply can be checked, so the fetch ends empty
  // and is not counted as an error.
  if (!layout) {
    NIMBRA_DEBUG("RDMA fetch: req_id={} has no block layout; nothing is asked", common::clipped(req_id));
    co_return RemoteFetch{};
  }
  const metrics::CoreMetrics& recorder = ctx.metrics ? *ctx.metrics : metrics::core_metrics();
  const Clock::time_point started = Clock::now();
  StageTimes stages;
  // Failures add only to the counter; duration and bytes are recorded for fetches that reach the
  // end.
  auto count_error = [&recorder] { recorder.rdma_fetch_total.add(1, status_error()); };

  // Each block once: a peer lists a repeated hash once, and replies are
  // matched to the hashes asked by position.
  hashes = distinct_hashes(std::move(hashes));
  // Plan: never ask (and have the peer lock) what this fetch could not read.
  // A fetch that brings fewer blocks than it planned is short; one that can
  // plan none of them is short of all.
  const FetchPlan plan = plan_fetch(hashes, *layout, ctx.max_fetch_bytes, ctx.reply_byte_limit);
  // The second field is the number of blocks the result is measured against. With 10 distinct
  // hashes and room for 6 it is 6; with room for none it is 10, so the empty result still shows as
  // short.
  RemoteFetch out{{}, plan.blocks == 0 ? hashes.size() : plan.blocks};
  if (plan.blocks == 0 && !hashes.empty()) {
    NIMBRA_WARN("Remote fetch from {} not made: one block of {} bytes exceeds the fetch limit of {} bytes",
                common::clipped(remote), layout->block_bytes(), ctx.max_fetch_bytes);
    count_error();
    co_return std::move(out);
  }

  // Connect.
  std::expected<void, std::string> connected = co_await ensure_connected(
      ctx.engine, remote, requester_id, *ctx.peer_clients, *ctx.connect_group, ctx.limits);
  if (!connected) {
    NIMBRA_WARN("RDMA connect to {} failed: {}", common::clipped(remote),
                common::clipped(connected.error(), common::kClientMessageLimit));
    count_error();
    co_return std::move(out);
  }
  // Measured from the start of the task, so removing duplicates and planning are included.
  stages.connect = Clock::now() - started;

  auto client = ctx.peer_clients->get_or_create_channel(remote);
  if (!client) {
    NIMBRA_WARN("Remote query to {} failed: {}", common::clipped(remote), common::clipped(client.error()));
    count_error();
    co_return std::move(out);
  }

  // The chunks, in order, each under its own lock; a short chunk ends the
  // prefix.
  FetchedBlocks& fetched = out.blocks;
  std::uint64_t bytes = 0;
  std::uint64_t budget = ctx.max_fetch_bytes;
  ReadCounters counters;
  // Points into `hashes`, which must not be changed or moved from while chunks are being fetched.
  const std::span<const Hash> wanted(hashes.data(), plan.blocks);
  // Ten planned blocks with `per_query` 4 are asked as 4, 4 and 2. The loop relies on `per_query`
  // being at least 1 whenever blocks are planned, because an empty chunk would not move `at`
  // forward.
  for (std::size_t at = 0; at < wanted.size();) {
    const std::span<const Hash> asked = wanted.subspan(at, std::min(plan.per_query, wanted.size() - at));
    ChunkRead chunk = co_await fetch_chunk(remote, *client, requester_id, namespace_, asked, *layout, budget, ctx,
                                           stages, counters);
    if (chunk.failed) {
      // One failed chunk marks the whole fetch as an error in the metrics, even though the earlier
      // blocks are returned.
      count_error();
      co_return std::move(out);  // the chunks read before it stand
    }
    // A missing block would leave a gap, and blocks after a gap do not extend the prefix, so the
    // later chunks are not asked.
    const bool short_chunk = chunk.blocks.size() < asked.size();
    fetched.insert(fetched.end(), std::make_move_iterator(chunk.blocks.begin()),
                   std::make_move_iterator(chunk.blocks.end()));
    bytes = saturating_add(bytes, chunk.reported_bytes);
    // The minimum keeps the unsigned budget from wrapping: 10 bytes left and 12 read give 0, not a
    // huge number.
    budget -= std::min(budget, chunk.read_bytes);
    if (short_chunk) break;
    at += asked.size();
  }

  const Clock::duration total = Clock::now() - started;
  const double total_s = seconds(total);
  const double bytes_mib = static_cast<double>(bytes) / 1048576.0;
  // Blocks are shown against the distinct hashes asked for, not the plan, so a fetch cut to 6 of
  // 10 by its limits reads 6/10. The throughput is given as 0 when no time was measured.
  NIMBRA_INFO(
      "RDMA fetch summary: req_id={} remote={} blocks={}/{} slots={} descs={} slabs={} bytes_mib={:.1f} "
      "total_ms={:.2f} tp_mib_s={:.0f}",
      common::clipped(req_id), common::clipped(remote), fetched.size(), hashes.size(), counters.slots, counters.descs,
      counters.slabs, bytes_mib, total_s * 1000.0, total_s > 0 ? bytes_mib / total_s : 0.0);
  NIMBRA_INFO(
      "RDMA fetch stages: req_id={} remote={} connect_ms={:.2f} query_ms={:.2f} build_transfer_tasks_ms={:.2f} "
      "submit_transfer_ms={:.2f} rdma_wait_ms={:.2f} rebuild_ms={:.2f}",
      common::clipped(req_id), common::clipped(remote), millis(stages.connect), millis(stages.query),
      millis(stages.build_transfer_tasks), millis(stages.submit_transfer), millis(stages.rdma_wait),
      millis(stages.rebuild));
  // A fetch ended early by a short chunk also arrives here and counts as ok.
  recorder.rdma_fetch_total.add(1, status_ok());
  recorder.rdma_fetch_duration.record(total_s, status_ok());
  recorder.rdma_fetch_bytes.add(bytes, status_ok());
  co_return std::move(out);
}

}  // namespace rdma_fetch
}  // namespace nimbra::core::backing
