/*
 * Runs the two steps of a withdrawal one after the other, for one instance or for all, and hands
 * both outcomes back in one struct.
 */
#include "server/src/service/instance_cleanup.h"

#include <utility>

#include "core/src/offload/nimbo_engine.h"

namespace nimbra::server::service {

asio::awaitable<InstanceCleanup> cleanup_instance(std::shared_ptr<core::NimboEngine> engine,
                                                  registry::RegistryHandle registry, std::string instance_id) {
  InstanceCleanup result;
  result.engine = co_await engine->unregister_instance(instance_id);
  // Reached even when the engine reported an error, which stays in the result. The id is moved
  // here because this is its last use.
  result.tensors_released = co_await registry.drop_instance(std::move(instance_id));
  co_return result;
}

asio::awaitable<AllInstancesCleanup> cleanup_all_instances(std::shared_ptr<core::NimboEngine> engine,
                                                           registry::RegistryHandle registry) {
  AllInstancesCleanup result;
  result.removed_instances = co_await engine->unregister_all_instances();
  result.tensors_released = co_await registry.clear();
  co_return result;
}

}  // namespace nimbra::server::service
