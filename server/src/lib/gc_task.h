// The background GC task: once a minute (first pass at once) it asks the
// engine to drop in-flight partial blocks and prefetch entries older than
// 5 minutes, failed-remote marks older than 5 minutes, and transfer-lock
// sessions older than the lock timeout. It ends on the shutdown signal
// ("Background GC task shutting down"); since the signal is latched, a
// shutdown requested while a pass runs ends the task right after that pass.
//
// Log target "nimbra_server": info "Inflight GC: cleaned {} stale blocks" and
// "Inflight GC: cleared {} stale failed_remote entries", warn "Transfer lock
// GC: expired {} stale sessions", each only when its count is above 0.
//
// Runs as one runtime task; passes never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/src/runtime/shutdown_signal.h"

namespace nimbra::core {
class NimboEngine;
}

namespace nimbra::server {

struct GcSettings {
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  std::chrono::nanoseconds inflight_max_age = std::chrono::minutes(5);
  std::chrono::nanoseconds failed_remote_max_age = std::chrono::minutes(5);
};

// What one pass found (also logged).
struct GcPassCounts {
  std::uint64_t cleaned_blocks = 0;
  std::uint64_t cleared_failed_remote = 0;
  std::uint64_t expired_transfer_locks = 0;
};

asio::awaitable<GcPassCounts> run_gc_pass(std::shared_ptr<core::NimboEngine> engine, GcSettings settings);

asio::awaitable<void> background_gc_loop(common::rt::ShutdownSignal shutdown,
                                         std::shared_ptr<core::NimboEngine> engine, GcSettings settings = {});

}  // namespace nimbra::server
