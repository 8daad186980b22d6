// How the server plugs the RDMA transfer engine (nimbra_transfer) into the
// engine's seams: the storage engine's RdmaTransferEngine, the topology log
// after the pool's registration, and the RdmaHandshakePort through which the
// engine facade serves a peer's RdmaHandshake.
//
// TransferEngineAdapter forwards to one shared TransferEngine; whoever holds
// the storage engine's RdmaTransport reaches that engine through
// transfer_engine_of() (the remote fetch, which reads by RDMA).
//
// HandshakeAdapter::accept, for a peer's non-empty handshake: decode the
// peer's metadata, drop any connection to the peer (a peer that handshakes
// again has restarted or dropped its side), prepare fresh queue pairs and
// connect them to the peer's endpoints; the answer is this server's local
// metadata. A failed completion aborts the attempt, so the peer is never
// left marked in progress.
//
// Thread safety: the adapters are immutable; the engine's own methods may be
// called from any thread. accept() and local_meta_for() may block (queue-pair
// set-up); the engine facade runs them on blocking-pool threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/src/numa/numa_topology.h"
#include "core/src/backing/rdma_transport.h"
#include "core/src/offload/nimbo_engine.h"
#include "core/src/offload/rdma_handshake_port.h"
#include "transfer/src/engine/transfer_engine.h"

namespace nimbra::server::rdma {

class TransferEngineAdapter final : public core::RdmaTransferEngine {
 public:
  explicit TransferEngineAdapter(std::shared_ptr<transfer::TransferEngine> engine) : engine_(std::move(engine)) {}

  [[nodiscard]] common::TextStatus register_memory(
      std::span<const core::PinnedAllocator::MemoryRegion> regions) override;
  [[nodiscard]] common::TextStatus unregister_memory(std::span<const std::uint64_t> bases) override;
  std::uint64_t num_qps() const override;

  const std::shared_ptr<transfer::TransferEngine>& engine() const { return engine_; }

 private:
  const std::shared_ptr<transfer::TransferEngine> engine_;
};

// The transfer engine behind a transport whose engine came from rdma_seams();
// null for any other transport.
std::shared_ptr<transfer::TransferEngine> transfer_engine_of(const core::RdmaTransport& transport);

class HandshakeAdapter final : public core::RdmaHandshakePort {
 public:
  explicit HandshakeAdapter(std::shared_ptr<transfer::TransferEngine> engine) : engine_(std::move(engine)) {}

  std::optional<std::vector<std::uint8_t>> local_meta_for(const std::string& client) override;
  std::expected<std::vector<std::uint8_t>, core::RdmaHandshakeFailure> accept(
      const std::string& client, std::span<const std::uint8_t> client_meta) override;

 private:
  const std::shared_ptr<transfer::TransferEngine> engine_;
};

struct RdmaOptions {
  // Where the host topology is read from (sysfs and nvidia-smi).
  std::filesystem::path sys_root = "/sys";
  common::numa::NvidiaSmi nvidia_smi;
  // The engine's own options (sysfs root, completion deadline).
  transfer::EngineOptions engine;
};

// The storage engine's RDMA seams over TransferEngine::create and the host
// topology log.
core::RdmaSeams rdma_seams(RdmaOptions options = {});

// Fills the engine seams the RDMA transport needs: the storage engine's RDMA
// seams and the handshake port.
void install_rdma_seams(core::NimboEngineSeams& seams, RdmaOptions options = {});

}  // namespace nimbra::server::rdma
