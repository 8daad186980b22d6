// QueryLeaseManager: the query leases a prefix query hands out. A lease pins
// the blocks of a ready answer for 600 s, so the loads that follow find them
// even when the block cache evicts them meanwhile, and may be consumed once
// per rank of its instance.
//
// The table (QueryLeaseTable) is one mutex over a map id -> lease, shared
// with the sweeper task, which drops expired leases every 30 s (first run at
// once) while the manager lives. create, consume, peek, consume_all and
// release sweep first; a lease whose expiry has come is never used.
// A lease's block handles are released when it leaves the table: by its last
// use, release, its instance's removal or expiry.
//
// The clock is a seam (tests move it); the sweeper uses the same clock.
//
// Thread safety: every method may be called concurrently. The table lock is
// held only for map work (and the release of block handles, which may take a
// pinned pool's mutex, the innermost lock); no other lock is taken under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/src/error/result.h"
#include "common/src/runtime/task.h"
#include "common/src/sync/mutex.h"
#include "core/src/block/sealed_block.h"
#include "core/src/lease/query_lease_id.h"

namespace nimbra::core {

struct QueryLease {
  std::string instance_id;
  std::vector<SealedBlockRef> blocks;  // prefix order
  std::chrono::steady_clock::time_point expires_at;
  std::uint64_t remaining_uses = 1;
};

class QueryLeaseTable {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit QueryLeaseTable(NowFn now) : now_(std::move(now)) {}

  Clock::time_point now() const { return now_(); }
  // Removes every lease whose expiry is not later than now; how many.
  std::size_t sweep_expired();

  // The methods below do only map work under the lock. A lease that leaves
  // the table is handed back, so its block handles are released after the
  // lock is let go.

  // Stores `lease` under `id`; the lease it replaced, if any.
  std::optional<QueryLease> insert(const QueryLeaseId& id, QueryLease lease);
  // One use of a lease (see QueryLeaseManager::consume).
  [[nodiscard]] common::TextResult<std::vector<SealedBlockRef>> consume(std::string_view instance_id,
                                                                        const QueryLeaseId& id);
  // See QueryLeaseManager::peek.
  [[nodiscard]] common::TextResult<std::vector<SealedBlockRef>> peek(std::string_view instance_id,
                                                                     const QueryLeaseId& id) const;
  // See QueryLeaseManager::consume_all; the leases whose last use was taken
  // are handed back.
  [[nodiscard]] common::TextResult<std::vector<QueryLease>> consume_all(std::string_view instance_id,
                                                                        std::span<const QueryLeaseId> ids);
  std::optional<QueryLease> remove(const QueryLeaseId& id);
  std::vector<QueryLease> remove_instance(std::string_view instance_id);
  std::size_t size() const;
  std::optional<std::uint64_t> remaining_uses(const QueryLeaseId& id) const;

 private:
  const NowFn now_;

  mutable common::Mutex mu_;
  std::unordered_map<QueryLeaseId, QueryLease> leases_ NIMBRA_GUARDED_BY(mu_);
};

class QueryLeaseManager {
 public:
  using Clock = QueryLeaseTable::Clock;
  static constexpr std::chrono::seconds kLeaseLifetime{600};
  static constexpr std::chrono::seconds kSweepInterval{30};

  // Starts the sweeper when an asynchronous runtime is current on the
  // calling thread.
  explicit QueryLeaseManager(QueryLeaseTable::NowFn now = &Clock::now);
  // Stops the sweeper.
  ~QueryLeaseManager();
  QueryLeaseManager(const QueryLeaseManager&) = delete;
  QueryLeaseManager& operator=(const QueryLeaseManager&) = delete;

  // A new lease of `uses` uses (0 counts as 1).
  QueryLeaseId create(std::string_view instance_id, std::vector<SealedBlockRef> blocks, std::uint64_t uses);
  // One use: the lease's blocks. "query lease is unknown or expired";
  // "query lease belongs to instance {}, got {}" (the lease is left as it was).
  [[nodiscard]] common::TextResult<std::vector<SealedBlockRef>> consume(std::string_view instance_id,
                                                                        const QueryLeaseId& id);
  // The blocks one use of the lease would give, or the refusal consume
  // would give; no use is taken.
  [[nodiscard]] common::TextResult<std::vector<SealedBlockRef>> peek(std::string_view instance_id,
                                                                     const QueryLeaseId& id);
  // One use of each lease of `ids` (a lease named twice gives two), under
  // one hold of the table lock: every use is taken, or none is and the
  // refusal is consume's for the first lease that fails ("query lease is
  // unknown or expired" also for one with fewer uses left than `ids` names).
  [[nodiscard]] common::TextStatus consume_all(std::string_view instance_id, std::span<const QueryLeaseId> ids);
  // True when a lease was removed.
  bool release(const QueryLeaseId& id);
  // Removes every lease of the instance; how many.
  std::size_t release_instance(std::string_view instance_id);
  std::size_t sweep_expired() { return table_->sweep_expired(); }

  // Leases in the table (tests and diagnostics).
  std::size_t size() const;
  // Remaining uses of a lease, or nothing (tests and diagnostics).
  std::optional<std::uint64_t> remaining_uses(const QueryLeaseId& id) const;
  bool sweeper_running() const { return sweeper_.has_value(); }

 private:
  std::shared_ptr<QueryLeaseTable> table_;
  std::optional<common::rt::JoinHandle<void>> sweeper_;
};

}  // namespace nimbra::core
