/*
 * Looks up layer registrations by name for a GpuContext and supplies the default factory that
 * starts a GPU's worker pool.
 */
#include "core/src/instance/gpu_context.h"

namespace nimbra::core {

std::optional<KVCacheRegistration> GpuContext::get_registration(std::string_view layer_name) const {
  const auto it = registrations_.find(std::string(layer_name));
  if (it == registrations_.end()) return std::nullopt;
  return it->second;
}

GpuWorkersFactory default_gpu_workers() {
  return [](std::int32_t device, common::numa::NumaNode numa_node, TransferMode mode,
            std::function<void()> on_thread_exit) {
    // Built anew on each call, so every pool carries its own exit hook.
    GpuWorkerEnv env = GpuWorkerEnv::process();
    env.on_thread_exit = std::move(on_thread_exit);
    return GpuWorkerPool::spawn(device, numa_node, mode, std::move(env));
  };
}

}  // namespace nimbra::core
