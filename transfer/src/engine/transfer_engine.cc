/*
 * Sets up and tears down reliable RDMA connections to peers and splits transfer batches over NICs
 * and queue pairs. get_or_prepare creates sessions and returns a NeedsHandshake holding the local
 * metadata; once the peer's metadata arrives, its complete() connects the sessions and publishes
 * the connection that batch_transfer_async looks up. Memory must be registered before
 * get_or_prepare for the peer to learn of it, because the region list is copied there.
 * Connections, pending sessions and registered regions are guarded by one mutex, and per-NIC lists
 * share the index order of `runtimes`. Sessions and regions being dropped are held in locals
 * declared before the lock, so they are destroyed after it is released.
 */
#include "transfer/src/engine/transfer_engine.h"

#include <algorithm>
#include <chrono>

#include "common/src/error/result.h"
#include "common/src/logging/logging.h"
#include "common/src/numa/page_numa.h"
#include "common/src/text/client_text.h"
#include "common/src/text/text.h"
#include "common/src/text/utf8.h"
#include "transfer/src/rc_backend/state.h"
#include "transfer/src/rc_backend/verbs_api.h"

namespace nimbra::transfer {
namespace {

constexpr std::string_view kLogTarget = "nimbra_transfer::rc_backend";
// Local write lets the NIC place data fetched by an RDMA read into the region; remote read lets a
// peer fetch from it. Remote write is not granted.
constexpr int kRegionAccess = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ;

// "[[1234, 1235], [1236, 1237]]"
std::string qpn_lists(const std::vector<NicHandshake>& nics) {
  std::vector<std::string> per_nic;
  per_nic.reserve(nics.size());
  for (const NicHandshake& nic : nics) {
    std::vector<std::uint32_t> qpns;
    for (const RcEndpoint& ep : nic.endpoints) qpns.push_back(ep.qp_num);
    per_nic.push_back(fmt::format("[{}]", fmt::join(qpns, ", ")));
  }
  return fmt::format("[{}]", fmt::join(per_nic, ", "));
}

// Takes this attempt's pending sessions (by local queue-pair number) out of
// every NIC's pending queue; missing ones are skipped.
void drop_pending(RcBackendState& st, const HandshakeMetadata& local, Graveyard& graveyard) {
  // Bounded by both sizes, as `local` comes from the caller and may not match the engine's NIC
  // count.
  for (std::size_t i = 0; i < local.nics.size() && i < st.per_nic.size(); ++i) {
    for (const RcEndpoint& ep : local.nics[i].endpoints) {
      if (SessionHandle s = st.per_nic[i].take_pending(ep.qp_num)) graveyard.push_back(std::move(s));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- NeedsHandshake

NeedsHandshake::NeedsHandshake(NeedsHandshake&& other) noexcept
    : engine_(std::move(other.engine_)), peer_(std::move(other.peer_)), local_(std::move(other.local_)) {
  // A moved-from attempt has no engine, so its destructor aborts nothing and the attempt is
  // finished only once.
  other.engine_.reset();
}

NeedsHandshake& NeedsHandshake::operator=(NeedsHandshake&& other) noexcept {
  if (this != &other) {
    // The attempt being overwritten has to end first; otherwise its peer would stay marked in
    // progress and its sessions would stay pending.
    abort();
    engine_ = std::move(other.engine_);
    other.engine_.reset();
    peer_ = std::move(other.peer_);
    local_ = std::move(other.local_);
  }
  return *this;
}

// Dropping an unfinished attempt frees the peer for a new one; after complete() or abort() this
// does nothing.
NeedsHandshake::~NeedsHandshake() { abort(); }

TransferStatus NeedsHandshake::complete(const HandshakeMetadata& remote) {
  if (!engine_) return std::unexpected(TransferError::invalid_argument("handshake attempt already finished"));
  // The member is cleared before the work starts, so a second complete() is refused and the
  // destructor does not abort. The local pointer keeps the engine alive during the call.
  std::shared_ptr<TransferEngine> engine = std::move(engine_);
  engine_.reset();
  TransferStatus done = engine->complete_handshake(peer_, local_, remote);
  // complete_handshake can fail before or after it takes the sessions out of the pending queues.
  // This clears the in-progress mark in either case and drops whatever is still pending.
  if (!done) engine->abort_handshake(peer_, local_);
  return done;
}

void NeedsHandshake::abort() {
  if (!engine_) return;
  std::shared_ptr<TransferEngine> engine = std::move(engine_);
  engine_.reset();
  engine->abort_handshake(peer_, local_);
}

// ---------------------------------------------------------------- engine

TransferEngine::TransferEngine(std::unique_ptr<EngineState> state) : state_(std::move(state)) {}

TransferEngine::~TransferEngine() = default;

TransferResult<std::shared_ptr<TransferEngine>> TransferEngine::create(std::span<const std::string> nic_names,
                                                                       std::size_t qps_per_peer,
                                                                       EngineOptions options,
                                                                       const VerbsApi* verbs) {
  common::logging::init_stderr("info,nimbra_transfer=debug");
  if (nic_names.empty()) return std::unexpected(TransferError::invalid_argument("nic_names is empty"));
  if (qps_per_peer == 0) return std::unexpected(TransferError::invalid_argument("qps_per_peer must be > 0"));
  auto st = std::make_unique<EngineState>();
  st->verbs = verbs != nullptr ? verbs : &VerbsApi::system();
  st->options = std::move(options);
  st->qps_per_peer = qps_per_peer;
  for (const std::string& name : nic_names) {
    if (common::trim_whitespace(name).empty()) {
      return std::unexpected(TransferError::invalid_argument("nic_name is empty"));
    }
    NIMBRA_ASSIGN_OR_RETURN(std::shared_ptr<const RcRuntime> rt, RcRuntime::open(*st->verbs, name, st->options.sys_root));
    st->runtimes.push_back(std::move(rt));
  }
  NumaRoundRobin& rr = st->round_robin;
  for (std::size_t i = 0; i < st->runtimes.size(); ++i) {
    rr.all_nics.push_back(i);
    // A NIC with a negative node number is left out of by_numa and can be reached only through
    // all_nics.
    if (st->runtimes[i]->numa >= 0) rr.by_numa[st->runtimes[i]->numa].nics.push_back(i);
  }
  // With fewer than two known nodes there is no locality to choose by. Two NICs both on node 0
  // give one by_numa entry, so batches skip the page lookup.
  rr.single_numa = rr.by_numa.size() < 2;
  NIMBRA_INFO("RC backend init: nics={}, qps_per_peer={}", st->runtimes.size(), qps_per_peer);
  {
    common::MutexLock lock(st->mu);  // not shared yet; taken for the analysis
    st->state.per_nic.resize(st->runtimes.size());
  }
  return std::shared_ptr<TransferEngine>(new TransferEngine(std::move(st)));
}

std::size_t TransferEngine::nic_count() const { return state_->runtimes.size(); }
std::size_t TransferEngine::qps_per_peer() const { return state_->qps_per_peer; }

// Answers Established or InProgress when the peer is already known, and otherwise starts an
// attempt. The check and the in-progress mark share one locked section, so of two concurrent
// callers only one creates sessions. Sessions are created without the mutex held.
TransferResult<PrepareOutcome> TransferEngine::get_or_prepare(std::string_view peer) {
  EngineState& e = *state_;
  const std::size_t nics = e.runtimes.size();
  std::vector<std::vector<RegisteredMemoryRegion>> regions(nics);
  {
    common::MutexLock lock(e.mu);
    if (e.state.connections.contains(peer)) return PrepareOutcome(Established{});
    if (e.state.in_progress.contains(peer)) return PrepareOutcome(InProgress{});
    e.state.in_progress.emplace(peer);
    // Copied while locked, so the metadata describes one moment. A region registered later is
    // missing from this handshake, and the peer cannot address it through this connection.
    for (const auto& [base, entry] : e.state.registered) {  // ascending base
      for (std::size_t i = 0; i < nics; ++i) {
        // Each NIC has its own rkey for the same memory; entry i belongs to runtime i because
        // register_memory fills the list in that order.
        regions[i].push_back(RegisteredMemoryRegion{entry.base, entry.len, entry.memory_regions_per_nic[i]->rkey});
      }
    }
  }

  std::vector<std::vector<SessionHandle>> created(nics);
  const SessionOptions session_options{e.options.completion_deadline, e.options.sys_root};
  for (std::size_t i = 0; i < nics; ++i) {
    for (std::size_t q = 0; q < e.qps_per_peer; ++q) {
      // One counter serves all peers, and its low 24 bits are used: after 16777215 comes 0.
      // Relaxed order is enough, as only distinct counter values matter.
      const auto psn = static_cast<std::uint32_t>(e.next_psn.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF);
      auto session = RcSession::create(e.runtimes[i], psn, session_options);
      if (!session) {
        TransferError err = TransferError::backend(fmt::format("QP creation failed on nic={} qp_idx={}: {}",
                                                               e.runtimes[i]->name, q, session.error().display_text()));
        created.clear();  // releases this attempt's sessions (their workers end)
        common::MutexLock lock(e.mu);
        // Without this the peer would answer InProgress from now on, since no NeedsHandshake
        // exists yet to clear the mark.
        e.state.in_progress.erase(e.state.in_progress.find(peer));
        return std::unexpected(std::move(err));
      }
      created[i].push_back(std::move(*session));
    }
  }

  HandshakeMetadata local;
  local.nics.resize(nics);
  {
    common::MutexLock lock(e.mu);
    for (std::size_t i = 0; i < nics; ++i) {
      for (SessionHandle& s : created[i]) {
        // Read before the session is moved away on the next line. The endpoint order set here also
        // decides which remote queue pair each session is joined to.
        local.nics[i].endpoints.push_back(s->endpoint());
        e.state.per_nic[i].pending.push_back(std::move(s));
      }
      local.nics[i].memory_regions = std::move(regions[i]);
    }
  }
  // From here the returned object owns the duty to finish the attempt. shared_from_this requires
  // the engine to be held by a shared_ptr, as create() arranges.
  return PrepareOutcome(NeedsHandshake(shared_from_this(), std::string(peer), std::move(local)));
}

// Works in three stages: take this attempt's sessions out of pending under the mutex, connect them
// without it, then lock again and publish. On an error the caller, NeedsHandshake::complete, runs
// abort_handshake to clear the in-progress mark.
TransferStatus TransferEngine::complete_handshake(std::string_view peer, const HandshakeMetadata& local,
                                                  const HandshakeMetadata& remote) {
  EngineState& e = *state_;
  const std::size_t nics = e.runtimes.size();
  // The shape checks run before any session leaves its pending queue, and they make the indexing
  // of remote.nics and its endpoints below valid.
  if (remote.nics.size() != nics) {
    return std::unexpected(TransferError::invalid_argument("remote NIC count mismatch in handshake"));
  }
  for (std::size_t i = 0; i < nics; ++i) {
    if (remote.nics[i].endpoints.size() != e.qps_per_peer) {
      return std::unexpected(TransferError::backend(fmt::format("remote qps_per_peer mismatch on nic={}: local={}, remote={}",
                                                                i, e.qps_per_peer, remote.nics[i].endpoints.size())));
    }
  }
  if (local.nics.size() != nics) {
    return std::unexpected(TransferError::invalid_argument("local NIC count mismatch in handshake"));
  }

  Graveyard graveyard;  // destroyed after the mutex is released
  std::vector<std::vector<SessionHandle>> sessions(nics);
  {
    common::MutexLock lock(e.mu);
    // Another path has already connected this peer. Its connection is kept, this attempt's
    // sessions are dropped, and the caller still gets success.
    if (e.state.connections.contains(peer)) {
      drop_pending(e.state, local, graveyard);
      if (auto it = e.state.in_progress.find(peer); it != e.state.in_progress.end()) e.state.in_progress.erase(it);
      NIMBRA_INFO("handshake won by concurrent path: remote={}", common::clipped(peer));
      return {};
    }
    for (std::size_t i = 0; i < nics; ++i) {
      for (const RcEndpoint& ep : local.nics[i].endpoints) {
        // Looked up by local queue-pair number, because the pending queue of a NIC can hold
        // sessions of several peers' attempts.
        SessionHandle s = e.state.per_nic[i].take_pending(ep.qp_num);
        if (!s) {
          for (auto& list : sessions) {
            for (SessionHandle& h : list) graveyard.push_back(std::move(h));
          }
          return std::unexpected(TransferError::backend("no pending session to complete"));
        }
        sessions[i].push_back(std::move(s));
      }
      if (sessions[i].size() != e.qps_per_peer) {
        for (auto& list : sessions) {
          for (SessionHandle& h : list) graveyard.push_back(std::move(h));
        }
        return std::unexpected(TransferError::backend("no pending session to complete"));
      }
    }
  }
  auto release_attempt = [&] {
    for (auto& list : sessions) {
      for (SessionHandle& h : list) graveyard.push_back(std::move(h));
    }
  };

  // Joined by position: local session j on NIC i talks to the peer's endpoint j on its NIC i. Both
  // sides must therefore list NICs and endpoints in matching order. No mutex is held, so calls for
  // other peers can go on meanwhile.
  for (std::size_t i = 0; i < nics; ++i) {
    for (std::size_t j = 0; j < sessions[i].size(); ++j) {
      if (auto connected = sessions[i][j]->connect(remote.nics[i].endpoints[j]); !connected) {
        release_attempt();
        return connected;
      }
    }
  }

  common::MutexLock lock(e.mu);
  // Validate every NIC's regions first, so that a failure leaves nothing.
  for (std::size_t i = 0; i < nics; ++i) {
    // A throwaway object takes the regions, so a rejected list is noticed while the real per-NIC
    // state is still untouched.
    PerNicState probe;
    if (auto ok = probe.cache_remote_memory(peer, remote.nics[i].memory_regions); !ok) {
      release_attempt();
      return ok;
    }
  }
  const std::uint64_t generation = e.state.next_generation++;
  std::weak_ptr<TransferEngine> weak_engine = weak_from_this();
  for (std::size_t i = 0; i < nics; ++i) {
    PerNicState& nic = e.state.per_nic[i];
    (void)nic.cache_remote_memory(peer, remote.nics[i].memory_regions);
    for (const SessionHandle& s : sessions[i]) {
      // The callback holds a weak pointer, since the engine owns the sessions and a strong one
      // would form a cycle. The generation ties it to this connection: if generation 5 breaks
      // after 6 has replaced it, the report is ignored. It must be set before the sessions are
      // moved into the map below.
      s->set_on_broken([weak_engine, peer = std::string(peer), generation] {
        if (auto engine = weak_engine.lock()) engine->invalidate_generation(peer, generation);
      });
    }
    auto it = nic.sessions_by_peer.find(peer);
    if (it == nic.sessions_by_peer.end()) {
      nic.sessions_by_peer.emplace(std::string(peer), std::move(sessions[i]));
    } else {
      // Sessions left from an earlier connection to this peer are replaced as a whole, not mixed
      // with the new ones.
      for (SessionHandle& old : it->second) graveyard.push_back(std::move(old));
      it->second = std::move(sessions[i]);
    }
  }
  if (auto it = e.state.in_progress.find(peer); it != e.state.in_progress.end()) e.state.in_progress.erase(it);
  NIMBRA_INFO("RDMA connection established: remote={}, qps_per_peer={}, local_qpns={}, remote_qpns={}",
              common::clipped(peer), e.qps_per_peer, qpn_lists(local.nics), qpn_lists(remote.nics));
  AddrConnection conn;
  conn.local_nics = local.nics;
  conn.cursors = std::make_unique<std::atomic<std::uint64_t>[]>(nics);
  for (std::size_t i = 0; i < nics; ++i) conn.cursors[i].store(0, std::memory_order_relaxed);
  conn.generation = generation;
  // Published last, still under the same lock, so a batch that finds the connection also finds its
  // sessions and remote regions.
  e.state.connections.insert_or_assign(std::string(peer), std::move(conn));
  return {};
}

// Can run after a partly finished complete_handshake: a missing in-progress mark or pending
// session is skipped.
void TransferEngine::abort_handshake(std::string_view peer, const HandshakeMetadata& local) {
  EngineState& e = *state_;
  Graveyard graveyard;
  common::MutexLock lock(e.mu);
  if (auto it = e.state.in_progress.find(peer); it != e.state.in_progress.end()) e.state.in_progress.erase(it);
  drop_pending(e.state, local, graveyard);
  NIMBRA_WARN("handshake aborted: remote={}", common::clipped(peer));
}

std::optional<HandshakeMetadata> TransferEngine::local_meta_for(std::string_view peer) const {
  common::MutexLock lock(state_->mu);
  auto it = state_->state.connections.find(peer);
  if (it == state_->state.connections.end()) return std::nullopt;
  return HandshakeMetadata{it->second.local_nics};
}

// Generation 0 skips the generation check, so whichever connection the peer has now is dropped.
void TransferEngine::invalidate_connection(std::string_view peer) { invalidate_generation(peer, 0); }

void TransferEngine::invalidate_generation(std::string_view peer, std::uint64_t generation) {
  EngineState& e = *state_;
  Graveyard graveyard;
  common::MutexLock lock(e.mu);
  auto it = e.state.connections.find(peer);
  if (it == e.state.connections.end()) return;
  if (generation != 0 && it->second.generation != generation) return;  // already replaced
  e.state.connections.erase(it);
  // The connection record and the per-NIC sessions go in one locked section, so a batch sees both
  // or neither. The peer can then be prepared again.
  for (PerNicState& nic : e.state.per_nic) nic.cleanup_connection(peer, graveyard);
  NIMBRA_INFO("connection invalidated: remote={}", common::clipped(peer));
}

std::size_t TransferEngine::num_qps() const {
  common::MutexLock lock(state_->mu);
  std::size_t n = 0;
  // Adds one for each peer entry on each NIC: two NICs connected to one peer give 2, whatever
  // qps_per_peer is.
  for (const PerNicState& nic : state_->state.per_nic) n += nic.sessions_by_peer.size();
  return n;
}

// Registers each region with every NIC before it is stored, so a stored entry has one memory
// region per runtime. Regions are handled one by one: if the third fails, the first two stay
// registered.
TransferStatus TransferEngine::register_memory(std::span<const HostRegion> regions) {
  EngineState& e = *state_;
  for (const HostRegion& region : regions) {
    if (region.len == 0) return std::unexpected(TransferError::invalid_argument("len must be non-zero"));
    RegisteredMemoryEntry entry;
    entry.base = region.addr;
    entry.len = region.len;
    for (const auto& rt : e.runtimes) {
      errno = 0;
      ibv_mr* mr = e.verbs->reg_mr(rt->pd.get(), reinterpret_cast<void*>(region.addr), region.len, kRegionAccess);
      if (mr == nullptr) {
        // errno was cleared before the call, so a zero here means the verb gave no reason, and EIO
        // is reported instead.
        return std::unexpected(TransferError::backend(verb_error_text("ibv_reg_mr", errno ? errno : EIO)));
      }
      entry.memory_regions_per_nic.push_back(own_mr(*e.verbs, mr, rt->pd));
    }
    RegisteredMemoryEntry replaced;  // deregistered after the mutex is released
    {
      common::MutexLock lock(e.mu);
      auto [it, inserted] = e.state.registered.try_emplace(region.addr);
      // A second registration of the same base replaces the first, even with another length. The
      // new one is already complete by then, so the base never goes missing in between.
      if (!inserted) replaced = std::move(it->second);
      it->second = std::move(entry);
      NIMBRA_DEBUG("memory registered: ptr={:#x}, len={}, nics={}", region.addr, region.len, e.runtimes.size());
    }
  }
  return {};
}

TransferStatus TransferEngine::unregister_memory(std::span<const std::uint64_t> bases) {
  EngineState& e = *state_;
  for (std::uint64_t base : bases) {
    RegisteredMemoryEntry removed;  // deregistered after the mutex is released
    common::MutexLock lock(e.mu);
    auto it = e.state.registered.find(base);
    // Stops at the first unknown base; bases earlier in the list are already unregistered.
    if (it == e.state.registered.end()) return std::unexpected(TransferError::memory_not_registered(base));
    removed = std::move(it->second);
    e.state.registered.erase(it);
    NIMBRA_DEBUG("memory unregistered: ptr={:#x}", base);
  }
  return {};
}

// Chooses a NIC per descriptor, then under the mutex resolves the keys and groups the work by
// queue pair, and sends after unlocking. The result has one receiver per queue pair that got work,
// not one per descriptor; an empty batch gives an empty list.
TransferResult<std::vector<BatchReceiver>> TransferEngine::batch_transfer_async(TransferOp op, std::string_view peer,
                                                                                std::span<const TransferDesc> descs) {
  std::vector<BatchReceiver> receivers;
  if (descs.empty()) return receivers;
  EngineState& e = *state_;
  const std::size_t nics = e.runtimes.size();

  // NIC choice per descriptor.
  std::vector<std::vector<const TransferDesc*>> by_nic(nics);
  if (e.round_robin.single_numa) {
    for (const TransferDesc& d : descs) by_nic[e.round_robin.pick_global()].push_back(&d);
  } else {
    std::vector<std::uint64_t> addrs;
    addrs.reserve(descs.size());
    for (const TransferDesc& d : descs) addrs.push_back(d.local_addr);
    const std::vector<std::int32_t> nodes = common::numa::query_pages_numa(addrs);
    for (std::size_t k = 0; k < descs.size(); ++k) {
      // A page with no reported node is passed as -1, so a short answer from the lookup cannot
      // cause a read past its end.
      by_nic[e.round_robin.pick(k < nodes.size() ? nodes[k] : -1)].push_back(&descs[k]);
    }
  }

  struct Command {
    SessionHandle session;
    std::vector<RdmaOp> ops;
  };
  // Commands are gathered first and sent later, so a bad descriptor or missing connection fails
  // the batch before anything is sent.
  std::vector<Command> commands;
  const auto started = std::chrono::steady_clock::now();
  {
    common::MutexLock lock(e.mu);
    auto conn_it = e.state.connections.find(peer);
    if (conn_it == e.state.connections.end()) {
      return std::unexpected(
          TransferError::backend(fmt::format("no connection for remote addr {}", common::clipped(peer))));
    }
    AddrConnection& conn = conn_it->second;
    for (std::size_t i = 0; i < nics; ++i) {
      const std::vector<const TransferDesc*>& list = by_nic[i];
      if (list.empty()) continue;
      const PerNicState& nic = e.state.per_nic[i];
      auto sessions_it = nic.sessions_by_peer.find(peer);
      if (sessions_it == nic.sessions_by_peer.end() || sessions_it->second.empty()) {
        return std::unexpected(
            TransferError::backend(fmt::format("no queue pairs for remote addr {} on nic={}",
                                               common::clipped(peer), i)));
      }
      const std::vector<SessionHandle>& qps = sessions_it->second;
      const std::size_t q = qps.size();
      // The cursor moves by one per batch, so small batches do not all begin on queue pair 0. With
      // 4 queue pairs, start 1 and 5 descriptors, they go to 1, 2, 3, 0, 1, and the reserve above
      // the loop is (5+4-1)/4 = 2 each.
      const std::uint64_t start = conn.cursors[i].fetch_add(1, std::memory_order_relaxed);
      std::vector<std::vector<RdmaOp>> per_qp(q);
      for (auto& v : per_qp) v.reserve((list.size() + q - 1) / q);
      for (std::size_t j = 0; j < list.size(); ++j) {
        const TransferDesc& d = *list[j];
        if (d.len == 0) return std::unexpected(TransferError::invalid_argument("len must be non-zero"));
        // Keeps the end address below from wrapping: UINT64_MAX - 3 with length 8 would end at 4
        // and could seem to lie inside a region.
        if (d.local_addr > UINT64_MAX - d.len) return std::unexpected(TransferError::memory_not_registered(d.local_addr));
        const RegisteredMemoryEntry* entry = nullptr;
        // Walks down from the last base not above the address, because regions may overlap and the
        // nearest one may be too short. With 0x1000 (length 0x3000) and 0x2000 (length 0x100), a
        // request for 0x100 bytes at 0x2800 misses the second and matches the first. The whole
        // range must lie in one region.
        for (auto it = e.state.registered.upper_bound(d.local_addr); it != e.state.registered.begin();) {
          --it;
          if (it->second.base <= d.local_addr && d.local_addr + d.len <= it->second.base + it->second.len) {
            entry = &it->second;
            break;
          }
        }
        if (entry == nullptr) return std::unexpected(TransferError::memory_not_registered(d.local_addr));
        // Checked against the regions the peer sent in its handshake, so memory it registered
        // afterwards is not found.
        std::optional<std::uint32_t> rkey = nic.find_remote_rkey(peer, d.remote_addr, d.len);
        if (!rkey) return std::unexpected(TransferError::invalid_argument("remote memory not found in handshake snapshot"));
        per_qp[(start + j) % q].push_back(
            RdmaOp{entry->memory_regions_per_nic[i], d.local_addr, d.remote_addr, d.len, *rkey});
      }
      for (std::size_t k = 0; k < q; ++k) {
        if (!per_qp[k].empty()) commands.push_back(Command{qps[k], std::move(per_qp[k])});
      }
    }
  }
  const double lookup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  NIMBRA_DEBUG("batch_transfer_async_{}: nics_active={}/{}, chunks={}, lookup_ms={:.3f}", debug_name(op),
               commands.size(), nics, descs.size(), lookup_ms);

  receivers.reserve(commands.size());
  for (Command& c : commands) {
    // Each command carries its own reply sender, so the receivers finish independently; they are
    // returned in command order, by NIC and then queue pair.
    auto [tx, rx] = common::rt::oneshot::channel<BatchReply>();
    if (!c.session->send(SessionCommand{std::move(c.ops), std::move(tx), op})) {
      return std::unexpected(TransferError::backend("session worker channel disconnected"));
    }
    receivers.push_back(std::move(rx));
  }
  return receivers;
}

}  // namespace nimbra::transfer
