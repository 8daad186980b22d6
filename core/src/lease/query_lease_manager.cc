/*
 * Keeps leased blocks referenced under random ids until their uses, their time or their instance
 * run out. The manager forwards to a table that it shares with a background coroutine. The table's
 * mutex guards the map, and a lease taken out of it is moved to a local or to the caller, so its
 * handles are dropped after unlocking. The lookup behind consume, peek and consume_all checks
 * expiry again although the manager has just swept, because the clock may move between the two
 * steps. The clock is read before the mutex is taken, so the supplied function does not run under
 * the lock.
 */
#include "core/src/lease/query_lease_manager.h"

#include <fmt/format.h>

#include "common/src/runtime/runtime.h"
#include "common/src/runtime/time.h"
#include "common/src/sync/mutex.h"
#include "common/src/text/client_text.h"

namespace nimbra::core {
namespace {

// Takes the table by value, so the coroutine frame owns a share and a pass that overlaps the
// manager's destruction still works on a live table. The loop has no exit of its own; the abort in
// the manager's destructor is what ends it.
asio::awaitable<void> sweep_forever(std::shared_ptr<QueryLeaseTable> table) {
  common::rt::Interval interval(QueryLeaseManager::kSweepInterval);
  for (;;) {
    co_await interval.tick();
    table->sweep_expired();
  }
}

// The lease under `id` when it is in `leases`, not expired at `now` and of
// `instance_id`; otherwise consume's refusal.
template <typename Map>
auto find_usable(Map& leases, std::string_view instance_id, const QueryLeaseId& id,
                 QueryLeaseTable::Clock::time_point now) -> common::TextResult<decltype(leases.find(id))> {
  // The caller must already hold the table lock and keep it for as long as it uses the returned
  // iterator.
  const auto it = leases.find(id);
  // The bound is inclusive: a lease created at 0 s is usable just before 600 s but not at 600 s.
  // Expiry is tested before ownership, so an expired lease of another instance is reported as
  // unknown and its owner is not named.
  if (it == leases.end() || it->second.expires_at <= now) {
    return std::unexpected(std::string("query lease is unknown or expired"));
  }
  if (it->second.instance_id != instance_id) {
    return std::unexpected(fmt::format("query lease belongs to instance {}, got {}",
                                       common::clipped(it->second.instance_id), common::clipped(instance_id)));
  }
  return it;
}

}  // namespace

std::size_t QueryLeaseTable::sweep_expired() {
  const Clock::time_point now = now_();  // read before taking the lock
  std::vector<QueryLease> expired;       // their blocks are released after unlocking
  {
    common::MutexLock lock(mu_);
    for (auto it = leases_.begin(); it != leases_.end();) {
      if (it->second.expires_at <= now) {
        expired.push_back(std::move(it->second));
        // erase returns the iterator to the next element; stepping on from the erased one would be
        // undefined.
        it = leases_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return expired.size();
}

std::optional<QueryLease> QueryLeaseTable::insert(const QueryLeaseId& id, QueryLease lease) {
  std::optional<QueryLease> replaced;
  common::MutexLock lock(mu_);
  // try_emplace leaves its argument unmoved when the key is already present, which is why the
  // lease can still be moved into the existing entry below. A plain emplace gives no such promise.
  auto [it, inserted] = leases_.try_emplace(id, std::move(lease));
  if (!inserted) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(lease);
  }
  return replaced;
}

common::TextResult<std::vector<SealedBlockRef>> QueryLeaseTable::consume(std::string_view instance_id,
                                                                         const QueryLeaseId& id) {
  const Clock::time_point now = now_();
  common::MutexLock lock(mu_);
  const auto found = find_usable(leases_, instance_id, id, now);
  if (!found) return std::unexpected(found.error());
  const auto it = *found;
  QueryLease& lease = it->second;
  // On the last use the handles are moved out, so the erase under the lock releases none of them.
  // Before that the caller gets a copy and the table keeps its own handles: a lease of 2 uses
  // gives a copy (2 becomes 1), then the originals.
  if (lease.remaining_uses <= 1) {
    std::vector<SealedBlockRef> blocks = std::move(lease.blocks);
    leases_.erase(it);
    return blocks;
  }
  --lease.remaining_uses;
  return lease.blocks;
}

common::TextResult<std::vector<SealedBlockRef>> QueryLeaseTable::peek(std::string_view instance_id,
                                                                      const QueryLeaseId& id) const {
  const Clock::time_point now = now_();
  common::MutexLock lock(mu_);
  const auto found = find_usable(leases_, instance_id, id, now);
  if (!found) return std::unexpected(found.error());
  // The copied handles keep the blocks alive for the caller, but no use is reserved: another call
  // may take the last one before the caller acts on this answer.
  return (*found)->second.blocks;
}

common::TextResult<std::vector<QueryLease>> QueryLeaseTable::consume_all(std::string_view instance_id,
                                                                         std::span<const QueryLeaseId> ids) {
  const Clock::time_point now = now_();
  std::vector<QueryLease> ended;
  common::MutexLock lock(mu_);
  // Every use is checked first, counting those the request takes before it.
  std::unordered_map<QueryLeaseId, std::uint64_t> taken;
  for (const QueryLeaseId& id : ids) {
    const auto found = find_usable(leases_, instance_id, id, now);
    if (!found) return std::unexpected(found.error());
    // The count includes the current use. With 1 use left and the id named twice, the first pass
    // compares 1 > 1 and goes on, the second compares 2 > 1 and refuses, before any lease has been
    // changed.
    if (++taken[id] > (*found)->second.remaining_uses) {
      return std::unexpected(std::string("query lease is unknown or expired"));
    }
  }
  // The lock has been held since the checks, so each id is still in the map and the unsigned
  // subtraction cannot wrap. An id named twice appears here once with uses of 2, so a lease with 3
  // left keeps 1.
  for (const auto& [id, uses] : taken) {
    const auto it = leases_.find(id);
    it->second.remaining_uses -= uses;
    if (it->second.remaining_uses == 0) {
      ended.push_back(std::move(it->second));
      leases_.erase(it);
    }
  }
  return ended;
}

// Looks at neither expiry nor owner; the manager sweeps beforehand so that an expired lease is not
// counted as released.
std::optional<QueryLease> QueryLeaseTable::remove(const QueryLeaseId& id) {
  common::MutexLock lock(mu_);
  const auto it = leases_.find(id);
  if (it == leases_.end()) return std::nullopt;
  std::optional<QueryLease> removed(std::move(it->second));
  leases_.erase(it);
  return removed;
}

std::vector<QueryLease> QueryLeaseTable::remove_instance(std::string_view instance_id) {
  std::vector<QueryLease> removed;
  common::MutexLock lock(mu_);
  for (auto it = leases_.begin(); it != leases_.end();) {
    // Only the instance is compared, so leases that have expired but are not yet swept are removed
    // and counted too.
    if (it->second.instance_id == instance_id) {
      removed.push_back(std::move(it->second));
      it = leases_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

std::size_t QueryLeaseTable::size() const {
  common::MutexLock lock(mu_);
  return leases_.size();
}

std::optional<std::uint64_t> QueryLeaseTable::remaining_uses(const QueryLeaseId& id) const {
  common::MutexLock lock(mu_);
  const auto it = leases_.find(id);
  if (it == leases_.end()) return std::nullopt;
  return it->second.remaining_uses;
}

QueryLeaseManager::QueryLeaseManager(QueryLeaseTable::NowFn now)
    : table_(std::make_shared<QueryLeaseTable>(std::move(now))) {
  // Without a current runtime no task is spawned, and expired leases then stay in the table until
  // a call sweeps or removes them.
  if (common::rt::Runtime* runtime = common::rt::Runtime::current()) {
    sweeper_.emplace(runtime->spawn(sweep_forever(table_)));
  }
}

QueryLeaseManager::~QueryLeaseManager() {
  if (sweeper_) sweeper_->abort();
}

QueryLeaseId QueryLeaseManager::create(std::string_view instance_id, std::vector<SealedBlockRef> blocks,
                                       std::uint64_t uses) {
  table_->sweep_expired();
  const QueryLeaseId id = QueryLeaseId::new_random();
  // A count of 0 is raised to 1 because the table would treat it unevenly: consume would still
  // grant a last use, while consume_all would refuse it.
  QueryLease lease{std::string(instance_id), std::move(blocks), table_->now() + kLeaseLifetime,
                   uses == 0 ? 1 : uses};
  table_->insert(id, std::move(lease));  // a replaced lease is released here, after unlocking
  return id;
}

common::TextResult<std::vector<SealedBlockRef>> QueryLeaseManager::consume(std::string_view instance_id,
                                                                           const QueryLeaseId& id) {
  table_->sweep_expired();
  return table_->consume(instance_id, id);
}

common::TextResult<std::vector<SealedBlockRef>> QueryLeaseManager::peek(std::string_view instance_id,
                                                                        const QueryLeaseId& id) {
  table_->sweep_expired();
  return table_->peek(instance_id, id);
}

common::TextStatus QueryLeaseManager::consume_all(std::string_view instance_id, std::span<const QueryLeaseId> ids) {
  table_->sweep_expired();
  // The leases whose last use this was are released here, after unlocking.
  common::TextResult<std::vector<QueryLease>> ended = table_->consume_all(instance_id, ids);
  if (!ended) return std::unexpected(std::move(ended).error());
  return {};
}

bool QueryLeaseManager::release(const QueryLeaseId& id) {
  table_->sweep_expired();
  return table_->remove(id).has_value();
}

std::size_t QueryLeaseManager::release_instance(std::string_view instance_id) {
  return table_->remove_instance(instance_id).size();
}

std::size_t QueryLeaseManager::size() const { return table_->size(); }

std::optional<std::uint64_t> QueryLeaseManager::remaining_uses(const QueryLeaseId& id) const {
  return table_->remaining_uses(id);
}

}  // namespace nimbra::core
