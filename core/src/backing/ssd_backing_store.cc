/*
 * Builds the SSD tier and passes work to its two pipelines through bounded queues. new_ssd starts
 * the pipelines last, once the files, the I/O engine, the index and the store they point to exist.
 * After that, ingest_batch feeds the write queue, while submit_prefix looks keys up under the
 * mutex and queues their reads with a one-shot reply channel, on which prefetch_prefix waits.
 * Sends use try_send, so a full queue costs the batch, not the caller's time.
 */
#include "core/src/backing/ssd_backing_store.h"

#include <string_view>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/sync/mutex.h"
#include "common/src/text/byte_count.h"
#include "core/src/backing/ssd_cache_files.h"
#include "core/src/backing/ssd_pipelines.h"
#include "core/src/metrics/core_metrics.h"

namespace nimbra::core::backing {

namespace {

constexpr std::string_view kLogTarget = "nimbra_core::backing::ssd";

std::string join_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p.string();
  }
  return out;
}

common::TextResult<std::shared_ptr<SsdBackingStore>> set_up_failure(std::string_view cause) {
  return std::unexpected(fmt::format("failed to initialise SSD backing store: {}", cause));
}

}  // namespace

SsdBackingStore::SsdBackingStore(std::shared_ptr<UringIoEngine> io,
                                 common::rt::mpsc::Sender<SsdWriteCommand> write_tx,
                                 common::rt::mpsc::Sender<PrefetchBatch> prefetch_tx, AllocateFn allocate,
                                 SsdRingBuffer ring, bool numa_aware)
    : io_(std::move(io)),
      write_tx_(std::move(write_tx)),
      prefetch_tx_(std::move(prefetch_tx)),
      allocate_(std::move(allocate)),
      numa_aware_(numa_aware),
      ring_(std::move(ring)) {}

common::TextResult<std::shared_ptr<SsdBackingStore>> SsdBackingStore::new_ssd(const SsdCacheConfig& config,
                                                                             AllocateFn allocate,
                                                                             bool numa_aware,
                                                                             const SsdPipelines& pipelines) {
  // A queue needs room for at least one item; checked before anything is made.
  if (config.write_queue_depth == 0) return set_up_failure("SSD write queue depth must be at least 1");
  if (config.prefetch_queue_depth == 0) return set_up_failure("SSD prefetch queue depth must be at least 1");

  auto files = open_cache_files(config);
  if (!files) return set_up_failure(files.error());
  // Count and capacity are read now because the descriptor vector is moved into the engine below.
  const std::size_t n = files->fds.size();
  const std::uint64_t per_file = files->per_file_capacity;

  // The engine owns the descriptors from here on (and closes them on failure).
  auto io = UringIoEngine::new_multi_owning(std::move(files->fds));
  if (!io) return set_up_failure(io.error().display_text());

  auto [write_tx, write_rx] = common::rt::mpsc::channel<SsdWriteCommand>(config.write_queue_depth);
  auto [prefetch_tx, prefetch_rx] = common::rt::mpsc::channel<PrefetchBatch>(config.prefetch_queue_depth);

  NIMBRA_INFO("SSD cache initialized at {} (capacity {}, shards {}, shard capacity {})",
              join_paths(config.paths), common::format_bytes(per_file * n), n, common::format_bytes(per_file));

  // One index shard per file, all the same size: 4 files of 256 GiB give 4 shards of 256 GiB,
  // logged above as 1 TiB in total.
  auto ring = SsdRingBuffer::new_sharded(std::vector<std::uint64_t>(n, per_file));
  if (!ring) return set_up_failure(ring.error());

  // Plain new, because std::make_shared can't reach the private constructor.
  std::shared_ptr<SsdBackingStore> store(new SsdBackingStore(*io, std::move(write_tx), std::move(prefetch_tx),
                                                             std::move(allocate), std::move(*ring), numa_aware));
  // Without a start function the receiver is destroyed when new_ssd returns, so later sends find
  // the queue closed and drop their batches.
  if (pipelines.start_writer) pipelines.start_writer(store, std::move(write_rx), *io, config.write_inflight);
  if (pipelines.start_prefetch) {
    pipelines.start_prefetch(store, std::move(prefetch_rx), *io, config.prefetch_inflight);
  }
  NIMBRA_DEBUG("SSD backing store workers spawned");
  return store;
}

common::TextResult<std::shared_ptr<SsdBackingStore>> SsdBackingStore::new_ssd(const SsdCacheConfig& config,
                                                                             AllocateFn allocate,
                                                                             bool numa_aware) {
  return new_ssd(config, std::move(allocate), numa_aware, ssd_pipelines());
}

void SsdBackingStore::ingest_batch(SsdWriteCommand batch) const {
  if (batch.empty()) return;
  const std::size_t count = batch.size();
  const auto& metrics = metrics::core_metrics();
  if (auto sent = write_tx_.try_send(std::move(batch)); sent) {
    // Counts blocks, not batches, and only once the queue has accepted them; count was taken
    // before the move emptied batch.
    metrics.ssd_write_queue_pending.add(static_cast<std::int64_t>(count));
    return;
  }
  // Full, or closed because the writer has ended: the same for the caller.
  NIMBRA_WARN("SSD write queue full, dropping {} blocks", count);
  metrics.ssd_write_queue_full.add(count);
}

// One lock covers the whole loop, so the answer fits a single state of the index. With A and C
// committed but not B, the keys A, B, C give 1. The index may change once the lock is released, so
// submit_prefix does its own lookup.
std::size_t SsdBackingStore::committed_prefix_len(std::span<const common::BlockKey> keys) const {
  common::MutexLock lock(mu_);
  std::size_t n = 0;
  while (n < keys.size() && ring_.get(keys[n]).has_value()) ++n;
  return n;
}

std::pair<std::size_t, common::rt::oneshot::Receiver<PrefetchedBlocks>> SsdBackingStore::submit_prefix(
    std::vector<common::BlockKey> keys) const {
  auto [reply_tx, reply_rx] = common::rt::oneshot::channel<PrefetchedBlocks>();
  std::vector<PrefetchRequest> requests;
  {
    common::MutexLock lock(mu_);
    for (common::BlockKey& key : keys) {
      auto entry = ring_.get(key);
      if (!entry) break;
      requests.push_back(PrefetchRequest{std::move(key), std::move(*entry)});
    }
  }
  const std::size_t count = requests.size();
  // Answered at once and not queued, so that a caller waiting on the receiver still gets a reply.
  if (count == 0) {
    (void)std::move(reply_tx).send(PrefetchedBlocks{});
    return {0, std::move(reply_rx)};
  }
  auto sent = prefetch_tx_.try_send(PrefetchBatch{std::move(requests), std::move(reply_tx)});
  // The refused batch comes back in the error, reply sender included, so the empty answer goes out
  // on the same channel. count is unchanged: 3 keys found with a full queue return 3 and no
  // blocks.
  if (!sent) {
    NIMBRA_WARN("SSD prefetch queue full, dropping {} reads", count);
    metrics::core_metrics().ssd_prefetch_queue_full.add(count);
    (void)std::move(sent.error().value.reply).send(PrefetchedBlocks{});
  }
  return {count, std::move(reply_rx)};
}

asio::awaitable<std::pair<std::size_t, PrefetchedBlocks>> SsdBackingStore::prefetch_prefix(
    std::vector<common::BlockKey> keys) const {
  auto [count, rx] = submit_prefix(std::move(keys));
  if (count == 0) co_return std::pair<std::size_t, PrefetchedBlocks>{0, {}};
  std::optional<PrefetchedBlocks> blocks = co_await rx.recv();
  // No value means the sender went away unanswered. count is kept, so the caller can tell keys
  // found but not read from no keys found.
  if (!blocks) {
    NIMBRA_WARN("SSD prefetch completion channel closed");
    co_return std::pair<std::size_t, PrefetchedBlocks>{count, {}};
  }
  co_return std::pair<std::size_t, PrefetchedBlocks>{count, std::move(*blocks)};
}

}  // namespace nimbra::core::backing
