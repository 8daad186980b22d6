/*
 * Reports the outcome of one load to its requester, either over a reply channel or by writing a
 * done or failed value into a LoadState, which is attached by name at that moment.
 */
#include <utility>

#include "common/src/logging/logging.h"
#include "common/src/text/client_text.h"
#include "core/src/gpu_worker/gpu_tasks.h"
#include "core/src/sync_state/load_state.h"

namespace nimbra::core {
namespace {
constexpr std::string_view kLogTarget = "nimbra_core::gpu_worker";
}  // namespace

void LoadCompletion::signal(const GpuTaskResult& result) && {
  if (auto* reply = std::get_if<Reply>(&target_)) {
    (void)std::move(*reply).send(result);
    return;
  }
  const std::string& name = std::get<std::string>(target_);
  auto state = sync_state::LoadState::attach(name);
  // signal returns nothing, so a failed attach can be noted in the log but not passed on.
  if (!state) {
    NIMBRA_ERROR("Failed to attach to LoadState shm={}: {}", common::clipped(name), state.error().debug_text());
    return;
  }
  const std::int64_t value = result ? sync_state::kLoadStateDone : sync_state::kLoadStateFailed;
  if (auto stored = state->store(value); !stored) {
    NIMBRA_ERROR("Failed to write LoadState shm={}: {}", common::clipped(name), stored.error());
  }
}

}  // namespace nimbra::core
