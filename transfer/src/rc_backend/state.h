// The transfer engine's connection state (internal to the engine).
//
// Everything here is touched only with EngineState::mu held, except the
// atomics (cursors, next_psn) and what is constant after construction
// (runtimes, round_robin, qps_per_peer, options, verbs).
//
// Per NIC, queue pairs and the peer's memory regions are keyed by the peer's
// address text, so two peers can never share or replace each other's entries
// whatever queue-pair numbers they advertise.
//
// Sessions removed from the state are handed to a graveyard vector that the
// caller destroys after releasing the mutex: destroying a session waits for
// its worker to answer what is queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/sync/mutex.h"
#include "transfer/src/engine/handshake_metadata.h"
#include "transfer/src/engine/transfer_engine.h"
#include "transfer/src/rc_backend/runtime.h"
#include "transfer/src/rc_backend/session.h"

namespace nimbra::transfer {

using SessionHandle = std::shared_ptr<RcSession>;
using Graveyard = std::vector<SessionHandle>;

// One region of the peer's memory on one NIC: [start, end).
struct RemoteRegion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t rkey = 0;
};

struct PerNicState {
  // Created by get_or_prepare, neither completed nor aborted; all peers, in
  // creation order.
  std::deque<SessionHandle> pending;
  // Connected queue pairs per peer, in endpoint order.
  std::map<std::string, std::vector<SessionHandle>, std::less<>> sessions_by_peer;
  // The peer's regions sorted by start, pairwise non-overlapping.
  std::map<std::string, std::vector<RemoteRegion>, std::less<>> remote_regions;

  // The pending session with this local queue-pair number, taken out.
  SessionHandle take_pending(std::uint32_t qp_num);

  // Validates the peer's regions of this NIC (non-empty, no overflow, no
  // overlap) and stores them under `peer`; nothing is stored on failure.
  [[nodiscard]] TransferStatus cache_remote_memory(std::string_view peer,
                                                   std::span<const RegisteredMemoryRegion> regions);
  // The rkey of the peer region holding [addr, addr + len), if one does.
  std::optional<std::uint32_t> find_remote_rkey(std::string_view peer, std::uint64_t addr, std::uint64_t len) const;
  // Drops the peer's queue pairs (into `graveyard`) and regions.
  void cleanup_connection(std::string_view peer, Graveyard& graveyard);
};

// One local host region registered on every NIC.
struct RegisteredMemoryEntry {
  std::vector<MrHandle> memory_regions_per_nic;
  std::uint64_t base = 0;
  std::uint64_t len = 0;
};

struct AddrConnection {
  std::vector<NicHandshake> local_nics;
  std::unique_ptr<std::atomic<std::uint64_t>[]> cursors;  // one per NIC
  std::uint64_t generation = 0;  // tells a replaced connection from its successor
};

struct RcBackendState {
  std::vector<PerNicState> per_nic;
  std::map<std::uint64_t, RegisteredMemoryEntry> registered;
  std::map<std::string, AddrConnection, std::less<>> connections;
  std::set<std::string, std::less<>> in_progress;
  std::uint64_t next_generation = 1;
};

struct NumaRoundRobin {
  struct NodeNics {
    std::vector<std::size_t> nics;
    std::unique_ptr<std::atomic<std::uint64_t>> cursor = std::make_unique<std::atomic<std::uint64_t>>(0);
  };
  std::vector<std::size_t> all_nics;
  std::atomic<std::uint64_t> global_cursor{0};
  std::map<std::int32_t, NodeNics> by_numa;
  bool single_numa = true;

  // The NIC for a descriptor whose local page is on `node` (-1: unknown).
  std::size_t pick(std::int32_t node);
  std::size_t pick_global();
};

struct EngineState {
  const VerbsApi* verbs = nullptr;
  EngineOptions options;
  std::vector<std::shared_ptr<const RcRuntime>> runtimes;
  NumaRoundRobin round_robin;
  std::size_t qps_per_peer = 1;
  std::atomic<std::uint64_t> next_psn{1};

  mutable common::Mutex mu;
  RcBackendState state NIMBRA_GUARDED_BY(mu);

  ~EngineState();
};

}  // namespace nimbra::transfer
