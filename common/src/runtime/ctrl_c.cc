/*
 * Catches SIGINT through an asio signal_set and lets a coroutine await each delivery.
 */
#include "common/src/runtime/ctrl_c.h"

#include <csignal>

#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include "common/src/runtime/runtime.h"

namespace nimbra::common::rt {

struct CtrlC::Impl {
  explicit Impl(const asio::any_io_executor& ex) : signals(ex, SIGINT) {}
  asio::signal_set signals;
};

CtrlC::CtrlC(Runtime& runtime) : impl_(std::make_unique<Impl>(runtime.executor())) {}

// Defaulted here because unique_ptr needs the complete Impl to destroy it.
CtrlC::~CtrlC() = default;

asio::awaitable<void> CtrlC::recv() {
  co_await impl_->signals.async_wait(asio::use_awaitable);
}

}  // namespace nimbra::common::rt
