// g++ 12 reports a false -Wfree-nonheap-object when it inlines the shared
// state of a one-shot channel carrying std::expected<std::vector<...>> into
// these functions (the pointer freed is the one make_shared returned).
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include "server/src/registry/registry_handle.h"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>


namespace nimbra::server::registry {
namespace {

namespace rt = common::rt;
using Commands = rt::mpsc::Sender<RegistryCommand>;

// Completes once the channel has taken the command, which may be before the registry thread runs
// it. The result comes back only through the reply sender carried inside the command.
asio::awaitable<void> send_command(Commands commands, RegistryCommand command) {
  auto sent = co_await commands.send(std::move(command));
  if (!sent) common::internal_fault("cuda-registry thread is gone");
}

void send_command_blocking(const Commands& commands, RegistryCommand command) {
  if (!commands.send_blocking(std::move(command))) common::internal_fault("cuda-registry thread is gone");
}

// The coroutines take their channel by value: the handle they were called on
// may be gone before they finish.
asio::awaitable<RegisterReply> register_layers_task(Commands commands, std::string key, std::int32_t device,
                                                    std::vector<LayerHandle> layers) {
  // The sending half travels inside the command while the receiving half stays in this coroutine's
  // frame, so each request has a reply channel of its own.
  auto channel = rt::oneshot::channel<RegisterReply>();
  // The arguments initialise RegisterLayers in the order its fields are declared, so reordering
  // the struct's fields means changing this call too.
  RegistryCommand command(std::in_place_type<RegisterLayers>, std::move(key), device, std::move(layers),
                          std::move(channel.first));
  co_await send_command(std::move(commands), std::move(command));
  co_return co_await wait_reply(std::move(channel.second));
}

// Serves the commands answered by a count. Args fill the fields in front of `reply`, which must
// therefore stay the last field: one string for DropInstance, none at all for Clear.
template <class Command, class... Args>
asio::awaitable<std::size_t> count_task(Commands commands, Args... args) {
  auto channel = rt::oneshot::channel<std::size_t>();
  RegistryCommand command(std::in_place_type<Command>, std::move(args)..., std::move(channel.first));
  co_await send_command(std::move(commands), std::move(command));
  co_return co_await wait_reply(std::move(channel.second));
}

// Holds the calling thread until the registry thread answers. Called on the registry thread itself
// it would wait forever, since that thread is the one that has to answer.
template <class Command, class... Args>
std::size_t count_blocking(const Commands& commands, Args... args) {
  auto channel = rt::oneshot::channel<std::size_t>();
  send_command_blocking(commands,
                        RegistryCommand(std::in_place_type<Command>, std::move(args)..., std::move(channel.first)));
  return wait_reply_blocking(std::move(channel.second));
}

// Answers a command; an answer nobody waits for any more is dropped.
template <class T>
void answer(rt::oneshot::Sender<T>& reply, T value) {
  [[maybe_unused]] auto delivered = std::move(reply).send(std::move(value));
}

// The registry call finishes before its answer is sent, so a caller that has stopped waiting still
// has its registration or release carried out. The command is taken by non-const reference because
// answering consumes its reply sender.
void execute(CudaTensorRegistry& registry, RegistryCommand& command) {
  std::visit(
      [&registry](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, RegisterLayers>) {
          answer(c.reply, registry.register_layers(c.key, c.device, c.layers));
        } else if constexpr (std::is_same_v<C, DropInstance>) {
          answer(c.reply, registry.drop_instance(c.instance_id));
        } else if constexpr (std::is_same_v<C, DropContext>) {
          answer(c.reply, registry.drop_context(c.key));
        } else {
          // Makes a new alternative in RegistryCommand fail to compile here until it has its own
          // branch, instead of falling through to clear().
          static_assert(std::is_same_v<C, Clear>);
          answer(c.reply, registry.clear());
        }
      },
      command);
}

}  // namespace

RegistryHandle RegistryHandle::spawn(CudaTensorRegistry registry, std::function<void()> on_exit) {
  auto channel = rt::mpsc::channel<RegistryCommand>(kRegistryChannelCapacity);
  try {
    // The lambda is mutable so that its captures can be moved on into registry_actor; the registry
    // cannot be copied.
    std::thread thread([registry = std::move(registry), commands = std::move(channel.second),
                        on_exit = std::move(on_exit)]() mutable {
      pthread_setname_np(pthread_self(), "cuda-registry");
      registry_actor(std::move(registry), std::move(commands));
      // Runs on the registry thread after registry_actor has returned, by which time the receiver
      // and the registry's Python references are gone. An empty function is skipped.
      if (on_exit) on_exit();
    });
    // Nothing joins the thread, so on_exit is the notice that it has finished.
    thread.detach();
  } catch (const std::system_error&) {
    common::fatal("spawn cuda-registry thread");
  }
  return RegistryHandle(std::move(channel.first));
}

// A plain function, not a coroutine: commands_ is copied into send_command's parameter before this
// returns, so the awaitable does not refer back to the handle.
asio::awaitable<void> RegistryHandle::dispatch(RegistryCommand command) const {
  return send_command(commands_, std::move(command));
}

void RegistryHandle::dispatch_blocking(RegistryCommand command) const {
  send_command_blocking(commands_, std::move(command));
}

asio::awaitable<RegisterReply> RegistryHandle::register_layers(std::string key, std::int32_t device,
                                                               std::vector<LayerHandle> layers) const {
  return register_layers_task(commands_, std::move(key), device, std::move(layers));
}

asio::awaitable<std::size_t> RegistryHandle::drop_instance(std::string instance_id) const {
  return count_task<DropInstance>(commands_, std::move(instance_id));
}

asio::awaitable<std::size_t> RegistryHandle::clear() const { return count_task<Clear>(commands_); }

// Written out because count_blocking is fixed to a std::size_t reply, while a registration answers
// with metadata or an error text.
RegisterReply RegistryHandle::register_layers_blocking(std::string key, std::int32_t device,
                                                       std::vector<LayerHandle> layers) const {
  auto channel = rt::oneshot::channel<RegisterReply>();
  send_command_blocking(commands_, RegistryCommand(std::in_place_type<RegisterLayers>, std::move(key), device,
                                                   std::move(layers), std::move(channel.first)));
  return wait_reply_blocking(std::move(channel.second));
}

std::size_t RegistryHandle::drop_instance_blocking(std::string instance_id) const {
  return count_blocking<DropInstance>(commands_, std::move(instance_id));
}

std::size_t RegistryHandle::clear_blocking() const { return count_blocking<Clear>(commands_); }

void registry_actor(CudaTensorRegistry registry, rt::mpsc::Receiver<RegistryCommand> commands) {
  // The try surrounds the whole loop, so an InternalFault ends the thread's work, not just one
  // command, and the clean-up below still runs. An exception of another type would leave the
  // thread function and terminate the process.
  try {
    for (;;) {
      // Declared inside the loop so that a finished command, with its handle bytes and reply
      // sender, is destroyed before the thread blocks for the next one.
      std::optional<RegistryCommand> command = commands.recv_blocking();
      if (!command) break;
      execute(registry, *command);
    }
  } catch (const common::InternalFault&) {
    // Already reported; this thread ends and later senders find it gone.
  }
  { auto closing = std::move(commands); }
  { auto dropping = std::move(registry); }
}

}  // namespace nimbra::server::registry
