#include "server/src/rdma/rdma_seams.h"

#include <utility>
#include <variant>

#include "transfer/src/rdma_topo/system_topology.h"

namespace nimbra::server::rdma {
namespace {

using Failure = core::RdmaHandshakeFailure;

std::vector<std::uint8_t> bytes_of(const transfer::HandshakeMetadata& metadata) {
  const std::string encoded = metadata.to_bytes();
  return {encoded.begin(), encoded.end()};
}

}  // namespace

common::TextStatus TransferEngineAdapter::register_memory(
    std::span<const core::PinnedAllocator::MemoryRegion> regions) {
  std::vector<transfer::HostRegion> hosts;
  hosts.reserve(regions.size());
  for (const auto& region : regions) hosts.push_back(transfer::HostRegion{region.base, region.length});
  if (auto done = engine_->register_memory(hosts); !done) return std::unexpected(done.error().display_text());
  return {};
}

common::TextStatus TransferEngineAdapter::unregister_memory(std::span<const std::uint64_t> bases) {
  if (auto done = engine_->unregister_memory(bases); !done) return std::unexpected(done.error().display_text());
  return {};
}

std::uint64_t TransferEngineAdapter::num_qps() const { return engine_->num_qps(); }

std::shared_ptr<transfer::TransferEngine> transfer_engine_of(const core::RdmaTransport& transport) {
  const auto* adapter = dynamic_cast<const TransferEngineAdapter*>(transport.engine().get());
  return adapter ? adapter->engine() : nullptr;
}

std::optional<std::vector<std::uint8_t>> HandshakeAdapter::local_meta_for(const std::string& client) {
  std::optional<transfer::HandshakeMetadata> local = engine_->local_meta_for(client);
  if (!local) return std::nullopt;
  return bytes_of(*local);
}

std::expected<std::vector<std::uint8_t>, Failure> HandshakeAdapter::accept(const std::string& client,
                                                                           std::span<const std::uint8_t> client_meta) {
  auto remote = transfer::HandshakeMetadata::from_bytes(client_meta);
  if (!remote) return std::unexpected(Failure{Failure::Step::kDecode, remote.error().display_text()});
  engine_->invalidate_connection(client);
  auto prepared = engine_->get_or_prepare(client);
  if (!prepared) return std::unexpected(Failure{Failure::Step::kPrepare, prepared.error().display_text()});
  if (std::holds_alternative<transfer::InProgress>(*prepared)) {
    return std::unexpected(Failure{Failure::Step::kInProgress, {}});
  }
  if (std::holds_alternative<transfer::Established>(*prepared)) {
    return std::unexpected(Failure{Failure::Step::kEstablished, {}});
  }
  transfer::NeedsHandshake& attempt = std::get<transfer::NeedsHandshake>(*prepared);
  std::vector<std::uint8_t> local = bytes_of(attempt.local());
  // A failed completion aborts the attempt before it returns.
  if (auto done = attempt.complete(*remote); !done) {
    return std::unexpected(Failure{Failure::Step::kComplete, done.error().display_text()});
  }
  return local;
}

core::RdmaSeams rdma_seams(RdmaOptions options) {
  core::RdmaSeams seams;
  seams.create_engine = [engine_options = options.engine](std::span<const std::string> nics, std::uint64_t qps)
      -> common::TextResult<std::shared_ptr<core::RdmaTransferEngine>> {
    auto engine = transfer::TransferEngine::create(nics, static_cast<std::size_t>(qps), engine_options);
    if (!engine) return std::unexpected(engine.error().display_text());
    return std::make_shared<TransferEngineAdapter>(std::move(*engine));
  };
  seams.log_topology = [sources = transfer::TopologySources{options.sys_root, options.nvidia_smi}] {
    transfer::SystemTopology::detect(sources).log_summary(sources.sys_root);
  };
  return seams;
}

void install_rdma_seams(core::NimboEngineSeams& seams, RdmaOptions options) {
  seams.storage.rdma = rdma_seams(std::move(options));
  seams.rdma_handshake =
      [](const std::shared_ptr<core::RdmaTransport>& transport) -> std::shared_ptr<core::RdmaHandshakePort> {
    std::shared_ptr<transfer::TransferEngine> engine = transfer_engine_of(*transport);
    if (!engine) return nullptr;
    return std::make_shared<HandshakeAdapter>(std::move(engine));
  };
}

}  // namespace nimbra::server::rdma
