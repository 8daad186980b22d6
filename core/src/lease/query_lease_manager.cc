#include "core/src/lease/query_lease_manager.h"

#include <fmt/format.h>

#include "common/src/runtime/runtime.h"
#include "common/src/runtime/time.h"
#include "common/src/text/client_text.h"

namespace nimbra::core {
namespace {

asio::awaitable<void> sweep_forever(std::shared_ptr<QueryLeaseTable> table) {
  common::rt::Interval interval(QueryLeaseManager::kSweepInterval);
  for (;;) {
    co_await interval.tick();
    table->sweep_expired();
  }
}

}  // namespace

std::size_t QueryLeaseTable::sweep_expired() {
  const Clock::time_point now = now_();  // read before taking the lock
  std::vector<QueryLease> expired;       // their blocks are released after unlocking
  {
    std::lock_guard lock(mu);
    for (auto it = leases.begin(); it != leases.end();) {
      if (it->second.expires_at <= now) {
        expired.push_back(std::move(it->second));
        it = leases.erase(it);
      } else {
        ++it;
      }
    }
  }
  return expired.size();
}

QueryLeaseManager::QueryLeaseManager(QueryLeaseTable::NowFn now)
    : table_(std::make_shared<QueryLeaseTable>(std::move(now))) {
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
  QueryLease lease{std::string(instance_id), std::move(blocks), table_->now() + kLeaseLifetime,
                   uses == 0 ? 1 : uses};
  std::optional<QueryLease> replaced;  // released after unlocking
  {
    std::lock_guard lock(table_->mu);
    auto [it, inserted] = table_->leases.try_emplace(id, std::move(lease));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(lease);
    }
  }
  return id;
}

common::TextResult<std::vector<SealedBlockRef>> QueryLeaseManager::consume(std::string_view instance_id,
                                                                           const QueryLeaseId& id) {
  table_->sweep_expired();
  std::lock_guard lock(table_->mu);
  const auto it = table_->leases.find(id);
  if (it == table_->leases.end()) return std::unexpected(std::string("query lease is unknown or expired"));
  QueryLease& lease = it->second;
  if (lease.instance_id != instance_id) {
    return std::unexpected(fmt::format("query lease belongs to instance {}, got {}", common::clipped(lease.instance_id),
                                       common::clipped(instance_id)));
  }
  if (lease.remaining_uses <= 1) {
    std::vector<SealedBlockRef> blocks = std::move(lease.blocks);
    table_->leases.erase(it);
    return blocks;
  }
  --lease.remaining_uses;
  return lease.blocks;
}

bool QueryLeaseManager::release(const QueryLeaseId& id) {
  table_->sweep_expired();
  std::optional<QueryLease> removed;
  {
    std::lock_guard lock(table_->mu);
    const auto it = table_->leases.find(id);
    if (it == table_->leases.end()) return false;
    removed.emplace(std::move(it->second));
    table_->leases.erase(it);
  }
  return true;
}

std::size_t QueryLeaseManager::release_instance(std::string_view instance_id) {
  std::vector<QueryLease> removed;
  {
    std::lock_guard lock(table_->mu);
    for (auto it = table_->leases.begin(); it != table_->leases.end();) {
      if (it->second.instance_id == instance_id) {
        removed.push_back(std::move(it->second));
        it = table_->leases.erase(it);
      } else {
        ++it;
      }
    }
  }
  return removed.size();
}

std::size_t QueryLeaseManager::size() const {
  std::lock_guard lock(table_->mu);
  return table_->leases.size();
}

std::optional<std::uint64_t> QueryLeaseManager::remaining_uses(const QueryLeaseId& id) const {
  std::lock_guard lock(table_->mu);
  const auto it = table_->leases.find(id);
  if (it == table_->leases.end()) return std::nullopt;
  return it->second.remaining_uses;
}

}  // namespace nimbra::core
