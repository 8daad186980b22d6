// TransferLockManager: transfer sessions that keep blocks in pinned memory
// while a peer reads them by RDMA.
//
// A session holds a shared handle on each of its blocks, so the blocks stay
// allocated at least as long as the session, even when the block cache
// evicts them meanwhile. A session ends with release() (the peer's
// ReleaseTransferLock) or, once strictly older than the timeout, with the
// first gc_expired() run after that (the background GC task, every 60 s).
// Nothing else ends a session.
//
// Metrics: nimbra_transfer_lock_active holds the number of blocks held by
// sessions; nimbra_transfer_lock_timeouts_total counts sessions ended by
// expiry. Both move under the mutex, in the same order as the map.
//
// Thread safety: all methods may be called concurrently. One mutex guards the
// sessions; each operation holds it for its whole run (log lines and the
// release of block handles included, which may take a pool mutex, the
// innermost lock) and takes no other lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/src/sync/mutex.h"
#include "core/src/cache/read_cache.h"
#include "core/src/metrics/core_metrics.h"

namespace nimbra::core {

struct TransferSession {
  // The requester id as the log lines show it (its bounded echo, clip()):
  // it is only logged, and the whole id may be as long as a request.
  std::string requester;
  std::vector<CacheEntry> blocks;
  std::chrono::steady_clock::time_point created;
};

class TransferLockManager {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit TransferLockManager(std::chrono::nanoseconds timeout,
                               const metrics::CoreMetrics& metrics = metrics::core_metrics(),
                               NowFn now = &Clock::now);

  // Opens a session holding `blocks` (also an empty list) and returns its id,
  // a random version-4 UUID.
  std::string lock_blocks(std::string_view requester, std::vector<CacheEntry> blocks);
  // Ends the session; its block count, or 0 when there is no such session
  // (with a warning that names the id clipped, as every peer text).
  std::uint64_t release(std::string_view session_id);
  // Ends every session older than the timeout; how many it ended.
  std::uint64_t gc_expired();

  std::chrono::nanoseconds timeout() const { return timeout_; }
  std::size_t session_count() const;

 private:
  const std::chrono::nanoseconds timeout_;
  const metrics::CoreMetrics& metrics_;
  const NowFn now_;

  mutable common::Mutex mu_;
  // Looked up by the peer's text as it arrived, without a copy of it.
  struct SessionIdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, TransferSession, SessionIdHash, std::equal_to<>> sessions_ NIMBRA_GUARDED_BY(mu_);
};

// A duration as seconds with its fraction and the unit, trailing zeros of the
// fraction dropped: "120s", "1.5s", "120.000000001s".
std::string duration_seconds_text(std::chrono::nanoseconds d);

}  // namespace nimbra::core
