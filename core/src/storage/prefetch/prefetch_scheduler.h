// PrefetchScheduler: at most one background task per request id that fetches
// the blocks following a query's cached prefix from a slower tier: first from
// another server over RDMA (found through the MetaServer's prefix index),
// else from the local SSD tier.
//
// Shared state (PrefetchState, one mutex): the task entries, the request ids
// whose last remote fetch came back short (their later tasks skip the remote
// tier), and the blocks reserved for SSD prefetch by running tasks (capped by
// max_prefetch_blocks over all tasks). The mutex is held for the whole
// check-spawn-record of start_prefetch_task, for each reservation and
// release, for the query path's lookups and for the GC; never across a wait.
//
// A task never touches the task entries and never inserts into the block
// cache: the query path collects its result (remove_entry / take_finished)
// and inserts the fetched blocks. A task whose entry was dropped still runs to
// its end; its SSD reservation is released as usual.
//
// Log targets: nimbra_core::backing::rdma_fetch, nimbra_core::backing::ssd.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/block/block_key.h"
#include "common/src/runtime/runtime.h"
#include "common/src/runtime/task.h"
#include "common/src/sync/mutex.h"
#include "core/src/block/sealed_block.h"
#include "core/src/metrics/core_metrics.h"
#include "core/src/storage/prefetch/prefetch_ports.h"

namespace nimbra::core {

enum class PrefetchTier : std::uint8_t { kSsd = 0, kRdma = 1, kNone = 2 };

struct PrefetchTaskInput {
  std::vector<SealedBlockRef> ram_hits;       // the cached prefix, key order
  std::string req_id;                          // the scheduler's key of the task
  std::string client_req_id;                   // the client's own request id (log lines); empty: req_id
  std::string namespace_;
  std::vector<common::BlockKey> missing_keys;  // the keys after the prefix
  BlockLayoutRef layout;                       // what the querying instance loads; null: no remote tier
  std::uint64_t total = 0;                     // keys in the query
  std::uint64_t hit = 0;                       // == ram_hits.size()
  bool record_attribution = true;
};

struct PrefetchTaskResult {
  FetchedBlocks fetched;               // as the serving tier delivered them
  std::vector<SealedBlockRef> ready;   // ram_hits, then fetched keys in order up to the first gap
  std::uint64_t loading = 0;           // blocks asked of the serving tier
  // Of those, the distinct keys (a prefix may name a block more than once)
  // the tier set out to deliver (a remote fetch plans at most what its byte
  // limit takes) and how many of them it delivered: fewer delivered than
  // asked is a short fetch.
  std::uint64_t distinct_asked = 0;
  std::uint64_t distinct_delivered = 0;
  std::uint64_t missing = 0;           // total - ready.size(), at least 0
  PrefetchTier tier = PrefetchTier::kNone;
};

using PrefetchClock = std::chrono::steady_clock;

struct PrefetchTaskEntry {
  common::rt::JoinHandle<PrefetchTaskResult> task;
  PrefetchClock::time_point started;
};

enum class PrefetchPoll : std::uint8_t { kNone, kRunning, kFinished };

// The scheduler's shared state; each method holds the one mutex for its work.
class PrefetchState {
 public:
  // The check-spawn-record of a start in one critical section, so two
  // queries of one request id never start two tasks: true when a task for
  // `req_id` exists; otherwise `spawn(remote_usable)` (remote_usable: the
  // query may use the remote tier, `have_remote`, and `req_id` carries no
  // failed-remote mark) returns the new entry, which is recorded (true), or
  // nothing when no tier is usable (false).
  template <class Spawn>
  bool start_once(const std::string& req_id, bool have_remote, Spawn spawn) NIMBRA_EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    if (tasks_.contains(req_id)) return true;
    std::optional<PrefetchTaskEntry> entry = spawn(have_remote && !failed_remote_.contains(req_id));
    if (!entry) return false;
    tasks_.insert_or_assign(req_id, std::move(*entry));
    return true;
  }
  // Whether a task exists for the request id; a finished one is removed and
  // handed over in `finished`.
  PrefetchPoll poll(const std::string& req_id, std::optional<PrefetchTaskEntry>& finished) NIMBRA_EXCLUDES(mu_);
  void mark_failed_remote(const std::string& req_id, PrefetchClock::time_point at) NIMBRA_EXCLUDES(mu_);
  // Removes task entries and failed-remote marks at least that old by
  // `now()` (read under the lock); the removed entries and the mark count.
  std::pair<std::vector<PrefetchTaskEntry>, std::uint64_t> remove_stale(
      const std::function<PrefetchClock::time_point()>& now, std::chrono::nanoseconds task_max_age,
      std::chrono::nanoseconds failed_remote_max_age) NIMBRA_EXCLUDES(mu_);

  // Up to `wanted` blocks within `max_prefetch_blocks`; the shortfall goes to
  // nimbra_ssd_prefetch_backpressure_blocks. Nothing when none is free.
  std::optional<std::uint64_t> reserve(std::uint64_t max_prefetch_blocks, std::uint64_t wanted,
                                       const metrics::CoreMetrics& metrics) NIMBRA_EXCLUDES(mu_);
  void release(std::uint64_t granted) NIMBRA_EXCLUDES(mu_);

  // Tests and diagnostics.
  std::size_t task_count() const NIMBRA_EXCLUDES(mu_);
  std::uint64_t prefetching_blocks() const NIMBRA_EXCLUDES(mu_);
  void set_prefetching_blocks(std::uint64_t blocks) NIMBRA_EXCLUDES(mu_);
  // The entry of a task; valid while the entry stays in the table.
  const PrefetchTaskEntry* task_entry(const std::string& req_id) const NIMBRA_EXCLUDES(mu_);

 private:
  mutable common::Mutex mu_;
  std::unordered_map<std::string, PrefetchTaskEntry> tasks_ NIMBRA_GUARDED_BY(mu_);
  std::unordered_map<std::string, PrefetchClock::time_point> failed_remote_ NIMBRA_GUARDED_BY(mu_);
  std::uint64_t prefetching_blocks_ NIMBRA_GUARDED_BY(mu_) = 0;
};

// Blocks reserved for SSD prefetch; released (under the state lock) when
// destroyed.
class SsdPrefetchReservation {
 public:
  SsdPrefetchReservation(std::shared_ptr<PrefetchState> state, std::uint64_t granted)
      : state_(std::move(state)), granted_(granted) {}
  ~SsdPrefetchReservation() { release(); }
  SsdPrefetchReservation(SsdPrefetchReservation&& other) noexcept
      : state_(std::move(other.state_)), granted_(other.granted_) {}
  SsdPrefetchReservation& operator=(SsdPrefetchReservation&&) = delete;
  std::uint64_t granted() const { return granted_; }
  void release();

 private:
  std::shared_ptr<PrefetchState> state_;
  std::uint64_t granted_;
};

// The remote tier of a task: the MetaServer's prefix index and the RDMA fetch.
class RdmaFetch {
 public:
  explicit RdmaFetch(std::shared_ptr<RemotePrefixSource> source) : source_(std::move(source)) {}
  // What the fetch read and planned, and the prefix length asked of the
  // peer; nothing when no other server holds a leading block or the
  // MetaServer query failed. Only blocks of `layout` (not null) are fetched.
  struct Fetched {
    RemoteFetch fetch;
    std::uint64_t prefix = 0;
  };
  asio::awaitable<std::optional<Fetched>> try_fetch_prefix(
      std::string req_id, std::string namespace_, std::vector<std::vector<std::uint8_t>> hashes,
      BlockLayoutRef layout) const;

 private:
  std::shared_ptr<RemotePrefixSource> source_;
};

struct PrefetchTaskDeps {
  std::shared_ptr<PrefetchState> state;
  std::optional<RdmaFetch> remote;  // absent: not usable for this request id
  std::shared_ptr<SsdPrefetchStore> ssd;
  std::uint64_t max_prefetch_blocks = 0;
  const metrics::CoreMetrics* metrics = nullptr;
};

class PrefetchScheduler {
 public:
  using NowFn = std::function<PrefetchClock::time_point()>;

  PrefetchScheduler(common::rt::Runtime& runtime, std::shared_ptr<SsdPrefetchStore> ssd,
                    std::optional<RdmaFetch> remote, std::uint64_t max_prefetch_blocks,
                    const metrics::CoreMetrics& metrics = metrics::core_metrics(), NowFn now = &PrefetchClock::now);

  // True: a task for the request id runs or has just been started. False: no
  // task exists and none was started (no key to fetch, no usable tier). The
  // remote tier is usable only for an input with a layout.
  bool start_prefetch_task(PrefetchTaskInput input);

  using Poll = PrefetchPoll;
  // Under the state lock: whether a task exists for the request id; a
  // finished one is removed and handed over in `finished`.
  Poll poll(const std::string& req_id, std::optional<PrefetchTaskEntry>& finished);
  // The query path's mark after a short RDMA result (replaces an earlier one).
  void mark_failed_remote(const std::string& req_id);

  // Removes task entries and failed-remote marks at least that old; returns
  // both counts. A dropped entry detaches its task without cancelling it.
  std::pair<std::uint64_t, std::uint64_t> gc_stale_entries(std::chrono::nanoseconds task_max_age,
                                                           std::chrono::nanoseconds failed_remote_max_age);

  const std::shared_ptr<PrefetchState>& state() const { return state_; }

 private:
  common::rt::Runtime& runtime_;
  std::shared_ptr<PrefetchState> state_;
  std::shared_ptr<SsdPrefetchStore> ssd_;
  std::optional<RdmaFetch> remote_;
  std::uint64_t max_prefetch_blocks_;
  const metrics::CoreMetrics& metrics_;
  NowFn now_;
};

namespace prefetch {

asio::awaitable<PrefetchTaskResult> run_prefetch_task(PrefetchTaskInput input, PrefetchTaskDeps deps);

// Under the state lock (PrefetchState::reserve): up to `wanted` blocks within the limit; the shortfall
// goes to nimbra_ssd_prefetch_backpressure_blocks. Nothing when none is free.
std::optional<SsdPrefetchReservation> reserve_ssd_prefetch_slots(const std::shared_ptr<PrefetchState>& state,
                                                                  std::uint64_t max_prefetch_blocks,
                                                                  std::uint64_t wanted,
                                                                  const metrics::CoreMetrics& metrics);

PrefetchTaskResult build_ready_result(std::vector<SealedBlockRef> ram_hits, std::uint64_t total, PrefetchTier tier,
                                      std::uint64_t loading, std::span<const common::BlockKey> keys,
                                      FetchedBlocks fetched);

// hit to tier "ram", loading to "rdma" or "ssd" (nothing for none), the rest
// to "miss"; zero counts are not added; nothing when disabled or total is 0.
void record_tier_attribution(std::uint64_t total, std::uint64_t hit, std::uint64_t loading, PrefetchTier tier,
                             bool enabled, const metrics::CoreMetrics& metrics);

}  // namespace prefetch
}  // namespace nimbra::core
