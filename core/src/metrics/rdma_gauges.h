// The RDMA queue-pair gauge nimbra_rdma_qps of the meter "nimbra-core".
//
// register_rdma_gauges(engine): the first call in the process with a non-null
// engine registers the gauge on the meter "nimbra-core" of the global meter
// provider current at that call. Its callback keeps a shared handle on the
// engine and, at every collection (on the collecting thread), observes
// engine->num_qps() with no attributes. Every later call does nothing and
// lets go of the handle it was given. A null engine is ignored (and logged)
// and leaves the registration open for a later call.
//
// The engine stays alive as long as the provider keeps the callback: until
// the provider is shut down or destroyed.
//
// Thread safety: concurrent calls are serialised; one of them registers.
#pragma once

#include <cstdint>
#include <memory>

namespace nimbra::core::metrics {

// What the gauge reads; implemented by the RDMA transfer engine.
class QueuePairCounter {
 public:
  virtual ~QueuePairCounter() = default;
  // Active reliable-connected queue pairs across all RDMA NICs. Must be
  // callable from any thread; must not fail.
  virtual std::uint64_t num_qps() const = 0;
};

void register_rdma_gauges(std::shared_ptr<const QueuePairCounter> engine);

}  // namespace nimbra::core::metrics
