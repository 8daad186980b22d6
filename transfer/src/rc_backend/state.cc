/*
 * Holds the bookkeeping for each NIC's sessions and its peers' registered memory, and spreads work
 * over NICs in round-robin order. cache_remote_memory() stores a checked, sorted region list that
 * find_remote_rkey() relies on for its binary search, and cleanup_connection() drops a peer's
 * entries. The PerNicState methods take no lock, so callers must serialise them; the NIC cursors
 * are atomic.
 */
#include "transfer/src/rc_backend/state.h"

#include <algorithm>

namespace nimbra::transfer {

EngineState::~EngineState() = default;

// Hands ownership to the caller, or returns null if no pending session has this number.
SessionHandle PerNicState::take_pending(std::uint32_t qp_num) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if ((*it)->qp_num() == qp_num) {
      SessionHandle s = std::move(*it);
      pending.erase(it);
      return s;
    }
  }
  return nullptr;
}

// The list is built and checked in full before the table is touched, so a bad handshake leaves the
// peer's previous regions in place.
TransferStatus PerNicState::cache_remote_memory(std::string_view peer,
                                                std::span<const RegisteredMemoryRegion> regions) {
  std::vector<RemoteRegion> list;
  list.reserve(regions.size());
  for (const RegisteredMemoryRegion& r : regions) {
    if (r.len == 0) {
      return std::unexpected(TransferError::backend("handshake response contains zero-length memory region"));
    }
    if (r.base_ptr > UINT64_MAX - r.len) {
      return std::unexpected(TransferError::backend("handshake response contains memory region overflow"));
    }
    list.push_back(RemoteRegion{r.base_ptr, r.base_ptr + r.len, r.rkey});
  }
  std::sort(list.begin(), list.end(), [](const RemoteRegion& a, const RemoteRegion& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < list.size(); ++i) {
    // After sorting, comparing neighbours is enough. Ends are exclusive, so regions that merely
    // touch are accepted.
    if (list[i].start < list[i - 1].end) {
      return std::unexpected(TransferError::backend("handshake response contains overlapping memory regions"));
    }
  }
  auto it = remote_regions.find(peer);
  if (it == remote_regions.end()) {
    remote_regions.emplace(std::string(peer), std::move(list));
  } else {
    it->second = std::move(list);
  }
  return {};
}

std::optional<std::uint32_t> PerNicState::find_remote_rkey(std::string_view peer, std::uint64_t addr,
                                                           std::uint64_t len) const {
  if (addr > UINT64_MAX - len) return std::nullopt;
  auto it = remote_regions.find(peer);
  if (it == remote_regions.end()) return std::nullopt;
  const std::vector<RemoteRegion>& list = it->second;
  // The last region starting at or before addr.
  auto after = std::upper_bound(list.begin(), list.end(), addr,
                                [](std::uint64_t a, const RemoteRegion& r) { return a < r.start; });
  if (after == list.begin()) return std::nullopt;
  const RemoteRegion& r = *std::prev(after);
  // With regions [100, 200) and [300, 400), addr 150 and len 50 match the first, while len 51 does
  // not. A range crossing into an adjacent region also fails, as one rkey must cover it all.
  if (addr + len <= r.end) return r.rkey;
  return std::nullopt;
}

void PerNicState::cleanup_connection(std::string_view peer, Graveyard& graveyard) {
  if (auto it = sessions_by_peer.find(peer); it != sessions_by_peer.end()) {
    // Destroying a session can block while its worker is joined, so the handles are moved out for
    // the caller to drop later.
    for (SessionHandle& s : it->second) graveyard.push_back(std::move(s));
    sessions_by_peer.erase(it);
  }
  if (auto it = remote_regions.find(peer); it != remote_regions.end()) remote_regions.erase(it);
}

// all_nics must not be empty, or the modulo divides by zero. Relaxed order suffices, as callers
// only need distinct tickets.
std::size_t NumaRoundRobin::pick_global() {
  return all_nics[global_cursor.fetch_add(1, std::memory_order_relaxed) % all_nics.size()];
}

// A negative node, or one with no NICs listed, falls back to the global rotation.
std::size_t NumaRoundRobin::pick(std::int32_t node) {
  if (node >= 0) {
    if (auto it = by_numa.find(node); it != by_numa.end() && !it->second.nics.empty()) {
      const auto& nics = it->second.nics;
      return nics[it->second.cursor->fetch_add(1, std::memory_order_relaxed) % nics.size()];
    }
  }
  return pick_global();
}

}  // namespace nimbra::transfer
