// Withdrawing an instance's registrations: the one helper that
// UnregisterContext, the Session close watcher and the HTTP cleanup share.
//
// Order, always: first the engine unregisters the instance, which returns
// only once every operation that held the instance has let go and the
// instance's GPU worker threads have finished their queued copies; only then
// does the CUDA registry release the instance's IPC tensors (exactly the
// contexts whose key names this instance id, never those of an instance "a:x"
// when "a" is dropped). Releasing the tensors first would unmap GPU memory
// that a queued save or load may still be copying.
//
// The tensors are released whether or not the engine knew the instance.
// Registry broken invariants (the registry thread gone, a dropped reply)
// propagate as common::InternalFault to the caller's boundary.
//
// Thread safety: coroutines for runtime tasks; any number may run at once.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/lib/engine_error.h"
#include "server/src/registry/registry_handle.h"

namespace nimbra::core {
class NimboEngine;
}

namespace nimbra::server::service {

struct InstanceCleanup {
  std::expected<void, core::EngineError> engine;  // unregister_instance's outcome
  std::size_t tensors_released = 0;
};

[[nodiscard]] asio::awaitable<InstanceCleanup> cleanup_instance(std::shared_ptr<core::NimboEngine> engine,
                                                                registry::RegistryHandle registry,
                                                                std::string instance_id);

struct AllInstancesCleanup {
  std::vector<std::string> removed_instances;
  std::size_t tensors_released = 0;
};

// Every instance, then every registered tensor, in the same order.
[[nodiscard]] asio::awaitable<AllInstancesCleanup> cleanup_all_instances(
    std::shared_ptr<core::NimboEngine> engine, registry::RegistryHandle registry);

}  // namespace nimbra::server::service
