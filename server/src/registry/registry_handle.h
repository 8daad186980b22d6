// RegistryHandle: how the rest of the server talks to the "cuda-registry"
// thread, the sole owner of the CudaTensorRegistry and its Python objects.
//
//   RegistryHandle registry = RegistryHandle::spawn(std::move(tensors));
//   RegisterReply r = co_await registry.register_layers(key, device, layers);
//   std::size_t n = co_await registry.drop_instance(instance_id);
//
// Contract:
//  - Commands travel over a bounded channel of kRegistryChannelCapacity; a
//    sender waits (asynchronously in a task, blocking on an OS thread) while
//    it is full. Each command carries its own one-shot reply channel. The
//    thread executes one command at a time, in arrival order.
//  - Handles are cloned by copying; the thread ends once every handle is
//    gone (after answering what was queued), then drops the registry, which
//    releases the remaining tensors without collecting.
//  - Broken invariants (common/src/error/fatal.h, internal_fault): sending to
//    a thread that has ended is "cuda-registry thread is gone"; a reply
//    channel dropped unanswered is "cuda-registry thread dropped reply". They
//    end the calling task or thread, not the process.
//  - Thread safety: a handle may be used by one thread at a time; give each
//    task or thread its own copy. The awaitable methods copy what they need
//    into their frame, so the handle need not outlive the await.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/src/error/fatal.h"
#include "common/src/runtime/mpsc.h"
#include "common/src/runtime/oneshot.h"
#include "server/src/registry/cuda_tensor_registry.h"
#include "server/src/registry/registry_command.h"

namespace nimbra::server::registry {

inline constexpr std::size_t kRegistryChannelCapacity = 64;

// Waits for a command's reply; a dropped reply is a broken invariant.
template <class T>
asio::awaitable<T> wait_reply(common::rt::oneshot::Receiver<T> reply) {
  std::optional<T> value = co_await reply.recv();
  if (!value) common::internal_fault("cuda-registry thread dropped reply");
  co_return std::move(*value);
}

template <class T>
T wait_reply_blocking(common::rt::oneshot::Receiver<T> reply) {
  std::optional<T> value = reply.recv_blocking();
  if (!value) common::internal_fault("cuda-registry thread dropped reply");
  return std::move(*value);
}

class RegistryHandle {
 public:
  // A handle over an existing command channel (the thread's, or a test's).
  explicit RegistryHandle(common::rt::mpsc::Sender<RegistryCommand> commands)
      : commands_(std::move(commands)) {}

  // Starts the "cuda-registry" thread (detached) with `registry`; ends the
  // process with "spawn cuda-registry thread" if it cannot be started. The
  // thread calls `on_exit` (when given) as its very last act, after it has
  // dropped the registry (tests wait on it; the server passes none).
  static RegistryHandle spawn(CudaTensorRegistry registry, std::function<void()> on_exit = {});

  // Queues one command, waiting while the channel is full.
  asio::awaitable<void> dispatch(RegistryCommand command) const;
  void dispatch_blocking(RegistryCommand command) const;

  asio::awaitable<RegisterReply> register_layers(std::string key, std::int32_t device,
                                                 std::vector<LayerHandle> layers) const;
  asio::awaitable<std::size_t> drop_instance(std::string instance_id) const;
  asio::awaitable<std::size_t> clear() const;

  // The same for OS threads that are not runtime workers.
  RegisterReply register_layers_blocking(std::string key, std::int32_t device,
                                         std::vector<LayerHandle> layers) const;
  std::size_t drop_instance_blocking(std::string instance_id) const;
  std::size_t clear_blocking() const;

 private:
  common::rt::mpsc::Sender<RegistryCommand> commands_;
};

// The thread's loop: executes commands until the channel is closed and
// drained, then drops the receiver and the registry. Ends early, leaving the
// rest unanswered, on a broken invariant.
void registry_actor(CudaTensorRegistry registry, common::rt::mpsc::Receiver<RegistryCommand> commands);

}  // namespace nimbra::server::registry
