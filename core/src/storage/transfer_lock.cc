/*
 * Maps fresh random ids to the block handles held under them and keeps the active-blocks gauge in
 * step with that map. lock_blocks stamps an entry with the injected clock and raises the gauge by
 * its block count. release and gc_expired erase entries and lower the gauge by the count still
 * stored in them.
 */
#include "core/src/storage/transfer_lock.h"

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/sync/mutex.h"
#include "common/src/text/client_text.h"
#include "core/src/storage/session_id.h"

namespace nimbra::core {
namespace {
constexpr std::string_view kLogTarget = "nimbra_core::storage::transfer_lock";

// Clamping at INT64_MAX also keeps the negation at the call sites from overflowing.
std::int64_t as_delta(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}
}  // namespace

std::string duration_seconds_text(std::chrono::nanoseconds d) {
  const std::int64_t total = d.count() < 0 ? 0 : d.count();
  const std::int64_t secs = total / 1'000'000'000;
  std::int64_t nanos = total % 1'000'000'000;
  // A zero fraction must leave here, since 0 % 10 is 0 and the loop below would never end.
  if (nanos == 0) return fmt::format("{}s", secs);
  int digits = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  // The width restores leading zeros: 1'500'000'000 ns leaves nanos 5 with digits 1, "1.5s"; a
  // remainder of 1 ns keeps digits 9, ".000000001".
  return fmt::format("{}.{:0{}}s", secs, nanos, digits);
}

TransferLockManager::TransferLockManager(std::chrono::nanoseconds timeout,
                                         const metrics::CoreMetrics& metrics, NowFn now)
    : timeout_(timeout), metrics_(metrics), now_(std::move(now)) {}

std::string TransferLockManager::lock_blocks(std::string_view requester, std::vector<CacheEntry> blocks) {
  std::string id = new_uuid_v4();
  // Counted before the move below empties the vector.
  const std::uint64_t n = blocks.size();
  common::MutexLock lock(mu_);
  sessions_.insert_or_assign(id, TransferSession{common::clip(requester), std::move(blocks), now_()});
  metrics_.transfer_lock_active.add(as_delta(n));
  NIMBRA_DEBUG("Transfer lock acquired: session={} requester={} blocks={}", id, common::clipped(requester), n);
  return id;
}

std::uint64_t TransferLockManager::release(std::string_view session_id) {
  common::MutexLock lock(mu_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    NIMBRA_WARN("Transfer lock release: session not found: {}", common::clipped(session_id));
    return 0;
  }
  const std::uint64_t n = it->second.blocks.size();
  metrics_.transfer_lock_active.add(-as_delta(n));
  NIMBRA_DEBUG("Transfer lock released: session={} requester={} blocks={}", session_id, it->second.requester, n);
  sessions_.erase(it);  // drops the block handles
  return n;
}

std::uint64_t TransferLockManager::gc_expired() {
  common::MutexLock lock(mu_);
  const Clock::time_point now = now_();
  // Ids are copied out first, because erasing inside the range-for would invalidate its iterator.
  std::vector<std::string> expired;
  for (const auto& [id, session] : sessions_) {
    const auto age = now > session.created ? now - session.created : Clock::duration::zero();
    // An age equal to the timeout does not expire yet.
    if (age > timeout_) expired.push_back(id);
  }
  std::uint64_t sessions = 0, blocks = 0;
  for (const auto& id : expired) {
    // Always found: the mutex has been held since the ids were collected, and each id is a unique
    // key.
    const auto it = sessions_.find(id);
    const TransferSession& session = it->second;
    const auto age = now > session.created ? now - session.created : Clock::duration::zero();
    ++sessions;
    blocks += session.blocks.size();
    NIMBRA_WARN("Transfer lock expired: session={} requester={} blocks={} age={}", id, session.requester,
                session.blocks.size(),
                duration_seconds_text(std::chrono::duration_cast<std::chrono::nanoseconds>(age)));
    // Comes last, as it destroys the entry that `session` refers to.
    sessions_.erase(it);
  }
  // One gauge update covers the whole run; a run that expires nothing leaves metrics and log
  // untouched.
  if (sessions > 0) {
    metrics_.transfer_lock_active.add(-as_delta(blocks));
    metrics_.transfer_lock_timeouts_total.add(sessions);
    NIMBRA_INFO("Transfer lock GC: expired {} sessions ({} blocks)", sessions, blocks);
  }
  return sessions;
}

std::size_t TransferLockManager::session_count() const {
  common::MutexLock lock(mu_);
  return sessions_.size();
}

}  // namespace nimbra::core
