// The storage engine's RDMA seam.
//
// RdmaTransferEngine is what the storage engine uses of the RDMA transfer
// engine (which lives outside this module and is handed in through
// RdmaSeams): registering and unregistering the pinned pool regions on every
// NIC, and the queue-pair count for the nimbra_rdma_qps gauge.
//
// RdmaTransport holds the engine and the host base addresses of the regions
// registered on it. It is built only after a successful registration and is
// shared (the engine facade, the remote-fetch store); when the last handle
// goes it unregisters those regions, logging a failure at error ("Failed to
// unregister RDMA memory regions: {}", target nimbra_core::backing::rdma).
// The storage engine drops it before its pinned pools, so regions are never
// freed while still registered.
//
// Thread safety: RdmaTransport is immutable; the engine's own methods must be
// callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/src/error/result.h"
#include "core/src/metrics/rdma_gauges.h"
#include "core/src/pinned_pool/pinned_allocator.h"

namespace nimbra::core {

class RdmaTransferEngine : public metrics::QueuePairCounter {
 public:
  // Registers each region on every NIC for local write and remote read
  // (peers only ever read this server's pool; nothing may write into it from
  // outside); the failure's display text otherwise.
  [[nodiscard]] virtual common::TextStatus register_memory(
      std::span<const PinnedAllocator::MemoryRegion> regions) = 0;
  // Unregisters the regions starting at these host addresses.
  [[nodiscard]] virtual common::TextStatus unregister_memory(std::span<const std::uint64_t> bases) = 0;
};

// How the storage engine reaches the RDMA transfer engine.
struct RdmaSeams {
  // Opens the named NICs with that many queue pairs per peer pair; the RDMA
  // error's display text otherwise. Null: RDMA is not available, and naming
  // NICs fails the engine's construction.
  std::function<common::TextResult<std::shared_ptr<RdmaTransferEngine>>(
      std::span<const std::string> nics, std::uint64_t qps_per_peer)>
      create_engine;
  // Detects the host topology and logs its summary (called once, after a
  // successful registration). Null: nothing.
  std::function<void()> log_topology;
};

// The failure text when no RDMA engine can be made.
inline constexpr std::string_view kRdmaUnavailable =
    "RDMA transfer engine is not available in this build";

class RdmaTransport {
 public:
  RdmaTransport(std::shared_ptr<RdmaTransferEngine> engine, std::vector<std::uint64_t> region_bases)
      : engine_(std::move(engine)), region_bases_(std::move(region_bases)) {}
  ~RdmaTransport();
  RdmaTransport(const RdmaTransport&) = delete;
  RdmaTransport& operator=(const RdmaTransport&) = delete;

  const std::shared_ptr<RdmaTransferEngine>& engine() const { return engine_; }
  const std::vector<std::uint64_t>& region_bases() const { return region_bases_; }

 private:
  const std::shared_ptr<RdmaTransferEngine> engine_;
  const std::vector<std::uint64_t> region_bases_;
};

// The NIC list in its debug form: ["mlx5_0", "mlx5_1"].
std::string nic_list_debug(std::span<const std::string> nics);

}  // namespace nimbra::core
