// SessionRegistry: the open client sessions, one per instance id, with the
// token of the Session call that installed each and the save NUMA rotation
// counters that hang off it.
//
// A client keeps one server-streaming Session call open per instance; the
// latest call of an instance owns the entry. Tokens count Session calls per
// process from 1 and are never reused, so the watcher of an older call can
// tell that a newer call has replaced its entry (take() then refuses) and
// leave the instance alone.
//
// Save NUMA rotation: next_save_numa_hint() hands the candidates of one save
// group out in turn, per (tp_rank, pp_rank), but only for tp_rank 0, with at
// least two candidates, and while the instance's session reports a
// tensor-parallel size of at least 2. A new session of the instance starts
// the rotation again at the first candidate.
//
// Thread safety: every method may be called concurrently. The map is split
// into shards, each behind its own reader-writer lock; take() compares and
// removes under the shard's write lock in one step; the rotation reads the
// entry under the shard's read lock and serialises on the entry's counter
// mutex, so concurrent saves of one group get distinct counter values.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/src/numa/numa_node.h"
#include "common/src/sync/mutex.h"

namespace nimbra::server::session {

struct SaveNumaHint {
  std::uint32_t session_tp_size = 0;
  common::numa::NumaNode node;
};

class SessionRegistry {
 public:
  static constexpr std::size_t kShards = 16;  // a power of two

  static std::shared_ptr<SessionRegistry> create() { return std::make_shared<SessionRegistry>(); }

  // Installs a fresh entry (empty counters) for `instance_id`, replacing any
  // entry already there; returns its token (1 for the first call).
  std::uint64_t install(const std::string& instance_id, std::string namespace_, std::uint32_t tp_size,
                        std::uint32_t world_size);

  // Removes the entry of `instance_id` when it still carries `token`.
  bool take(const std::string& instance_id, std::uint64_t token);

  // The next node of the save group's rotation, with the session's tp_size;
  // nullopt whenever the rotation does not apply (see the header comment).
  std::optional<SaveNumaHint> next_save_numa_hint(const std::string& instance_id, std::uint64_t tp_rank,
                                                  std::uint64_t pp_rank,
                                                  std::span<const common::numa::NumaNode> candidates);

  // Inspection (tests, diagnostics).
  std::optional<std::uint64_t> token_of(const std::string& instance_id) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string namespace_;
    std::uint32_t tp_size = 0;
    std::uint32_t world_size = 0;
    std::uint64_t token = 0;

    common::Mutex counters_mu;
    // Guarded by counters_mu: (tp_rank, pp_rank) -> saves seen.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> save_numa_counters NIMBRA_GUARDED_BY(counters_mu);
  };
  struct Shard {
    mutable common::SharedMutex mu;
    // Guarded by mu.
    std::unordered_map<std::string, std::unique_ptr<Entry>> entries NIMBRA_GUARDED_BY(mu);
  };

  Shard& shard_for(std::string_view instance_id);
  const Shard& shard_for(std::string_view instance_id) const;

  std::atomic<std::uint64_t> next_token_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace nimbra::server::session
