// JoinHandle<T>: the owner's side of a task started by Runtime::spawn.
//
//   auto h = rt.spawn(fetch(keys));          // the task starts at once
//   auto r = co_await h.join();              // std::expected<T, JoinError>
//
// Contract:
//  - Dropping a JoinHandle (or detach()) detaches the task: it runs on to its
//    end and its result is discarded. A detached task that ends with an
//    exception is logged at error level, so failures of background tasks are
//    never silent; the same happens when a handle whose task failed is dropped
//    without join().
//  - abort() asks the task to stop and returns at once, from any thread. The
//    await the task is suspended in (timer, channel send or receive,
//    semaphore, notify, shutdown signal, join, spawn_blocking result, asio I/O)
//    completes by throwing asio::system_error(operation_aborted), and so does
//    every later co_await of the task: the coroutine unwinds, running its
//    destructors (permits, senders and guards are released). Code that catches
//    that exception must rethrow it. A task that never reaches an await (a
//    busy loop, a blocking call) cannot be aborted. abort() on a finished task
//    does nothing.
//  - join() waits for the end and takes the result: the value; JoinError
//    kCancelled when abort() ended the task; kFailed with the exception for
//    any other exception (also one thrown after an abort). A task that
//    returned normally despite abort() (it ended before the abort reached it,
//    or swallowed the cancellation) yields its value. The result is taken
//    once: a second join() after a completed join() throws std::logic_error;
//    a join() that was itself cancelled (its awaiting task aborted, or a
//    timeout around it elapsed) leaves the result in place for another join().
//  - join_blocking() is the same for OS threads; it throws std::logic_error on
//    a runtime worker thread.
//  - Thread safety: abort(), is_finished() and join_blocking() may be called
//    from any thread; one JoinHandle object must not be used concurrently by
//    several threads (as with any C++ object), but abort() from other threads
//    is fine.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "common/src/runtime/wait_list.h"
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt {

class Runtime;

class JoinError {
 public:
  enum class Kind : std::uint8_t { kCancelled, kFailed };

  static JoinError cancelled() { return JoinError(Kind::kCancelled, nullptr); }
  static JoinError failed(std::exception_ptr e) { return JoinError(Kind::kFailed, std::move(e)); }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::kCancelled; }
  // The exception that ended the task (kFailed only).
  const std::exception_ptr& exception() const { return exception_; }
  // "task was cancelled" or "task failed: <what()>".
  std::string display_text() const;

 private:
  JoinError(Kind kind, std::exception_ptr e) : kind_(kind), exception_(std::move(e)) {}
  Kind kind_;
  std::exception_ptr exception_;
};

constexpr std::string_view display_text(JoinError::Kind kind) {
  switch (kind) {
    case JoinError::Kind::kCancelled: return "task was cancelled";
    case JoinError::Kind::kFailed: return "task failed";
  }
  return "task failed";
}

// "what()" of an exception_ptr, or a fixed text for non-std exceptions.
std::string exception_text(const std::exception_ptr& e);

namespace detail {

// Shared between the JoinHandle, the running task and the runtime's registry.
class TaskStateBase {
 public:
  TaskStateBase() = default;
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;
  virtual ~TaskStateBase() = default;

  // Posts an abort to the task's strand unless the task has finished.
  static void request_abort(const std::shared_ptr<TaskStateBase>& self);
  // Called once, on the task's strand, when the coroutine has ended.
  static void on_done(const std::shared_ptr<TaskStateBase>& self, std::exception_ptr e);

  bool is_finished();
  void detach();
  // Blocks the calling OS thread until the task has ended.
  void wait_finished_blocking();
  // Awaits the task's end (cancellable).
  [[nodiscard]] static asio::awaitable<void> wait_finished(std::shared_ptr<TaskStateBase> self);
  // Under mu: the end state as a JoinError, or nullopt when a value is there.
  // Marks the result taken; throws std::logic_error when it already was.
  std::optional<JoinError> take_outcome_locked() NIMBRA_REQUIRES(mu);

  common::Mutex mu;
  // Guarded by mu.
  bool finished NIMBRA_GUARDED_BY(mu) = false;
  bool abort_requested NIMBRA_GUARDED_BY(mu) = false;
  bool detached NIMBRA_GUARDED_BY(mu) = false;
  bool taken NIMBRA_GUARDED_BY(mu) = false;
  bool cancelled NIMBRA_GUARDED_BY(mu) = false;
  std::exception_ptr error NIMBRA_GUARDED_BY(mu);
  WaitList joiners NIMBRA_GUARDED_BY(mu);

  Runtime* runtime = nullptr;  // set before the task starts, then constant
  // The task's strand; set before the task starts, cleared (under mu) when it
  // ends, so that no state outliving the runtime holds it.
  asio::any_io_executor executor;
  // Touched only on the strand (co_spawn binds it; abort emits it there).
  asio::cancellation_signal signal;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  void store(Stored value) {
    common::MutexLock lock(mu);
    value_.emplace(std::move(value));
  }

  std::expected<T, JoinError> take() {
    std::optional<Stored> value;
    {
      common::MutexLock lock(mu);
      if (auto err = take_outcome_locked()) return std::unexpected(std::move(*err));
      value = std::move(value_);
      value_.reset();
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value);
    }
  }

 private:
  std::optional<Stored> value_;  // guarded by mu
};

template <class T>
asio::awaitable<void> run_and_store(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->store(std::monostate{});
  } else {
    state->store(co_await std::move(task));
  }
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  // False for a default-constructed, moved-from or detached handle.
  explicit operator bool() const { return state_ != nullptr; }

  [[nodiscard]] asio::awaitable<std::expected<T, JoinError>> join() const {
    return join_impl(require_state());
  }

  std::expected<T, JoinError> join_blocking() const {
    const auto& state = require_state();
    state->wait_finished_blocking();
    return state->take();
  }

  void abort() const {
    if (state_) detail::TaskStateBase::request_abort(state_);
  }

  bool is_finished() const { return state_ && state_->is_finished(); }

  void detach() {
    if (state_) {
      state_->detach();
      state_.reset();
    }
  }

 private:
  friend class Runtime;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  const std::shared_ptr<detail::TaskState<T>>& require_state() const {
    if (!state_) throw std::logic_error("join on an empty JoinHandle");
    return state_;
  }

  static asio::awaitable<std::expected<T, JoinError>> join_impl(std::shared_ptr<detail::TaskState<T>> state) {
    co_await detail::TaskStateBase::wait_finished(state);
    co_return state->take();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace nimbra::common::rt
