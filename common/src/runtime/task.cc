#include "common/src/runtime/task.h"

#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/runtime/runtime.h"
#include "common/src/sync/mutex.h"

namespace nimbra::common::rt {
namespace {

constexpr std::string_view kLogTarget = "nimbra_common::runtime";

bool is_operation_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void log_unobserved_failure(const std::exception_ptr& e) {
  NIMBRA_ERROR("detached task failed: {}", exception_text(e));
}

}  // namespace

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "non-standard exception";
  }
}

std::string JoinError::display_text() const {
  switch (kind_) {
    case Kind::kCancelled: return std::string(rt::display_text(kind_));
    case Kind::kFailed: return fmt::format("{}: {}", rt::display_text(kind_), exception_text(exception_));
  }
  return std::string(rt::display_text(kind_));
}

namespace detail {

void TaskStateBase::request_abort(const std::shared_ptr<TaskStateBase>& self) {
  common::MutexLock lock(self->mu);
  if (self->finished) return;
  self->abort_requested = true;
  // Posting under mu: until on_done (which takes mu) has run, the runtime and
  // with it the strand are alive.
  asio::post(self->executor, [self] {
    {
      common::MutexLock lock(self->mu);
      if (self->finished) return;
    }
    // On the task's strand, where `finished` cannot change under us and the
    // coroutine is suspended. Emitted without mu: cancellation handlers take
    // the locks of whatever the task awaits.
    self->signal.emit(asio::cancellation_type::terminal);
  });
}

void TaskStateBase::on_done(const std::shared_ptr<TaskStateBase>& self, std::exception_ptr e) {
  std::exception_ptr unobserved;
  // The strand must not outlive the runtime, but this state may (JoinHandle):
  // drop our reference here, outside the lock, while the runtime surely lives.
  asio::any_io_executor strand;
  {
    common::MutexLock lock(self->mu);
    self->finished = true;
    strand = std::move(self->executor);
    self->executor = nullptr;
    if (e) {
      if (self->abort_requested && is_operation_aborted(e)) {
        self->cancelled = true;
      } else {
        self->error = std::move(e);
        if (self->detached) unobserved = self->error;
      }
    }
    self->joiners.wake_all();
  }
  if (unobserved) log_unobserved_failure(unobserved);
  // Last touch of the runtime: it may be destroyed once the task is gone.
  self->runtime->task_ended(self.get());
}

bool TaskStateBase::is_finished() {
  common::MutexLock lock(mu);
  return finished;
}

void TaskStateBase::detach() {
  std::exception_ptr unobserved;
  {
    common::MutexLock lock(mu);
    detached = true;
    if (finished && error && !taken) unobserved = error;
  }
  if (unobserved) log_unobserved_failure(unobserved);
}

void TaskStateBase::wait_finished_blocking() {
  common::MutexLock lock(mu);
  while (!finished) park_blocking(lock, joiners);
}

asio::awaitable<void> TaskStateBase::wait_finished(std::shared_ptr<TaskStateBase> self) {
  TaskStateBase* s = self.get();
  co_await wait_until(ParkTarget{std::move(self), &s->mu, &s->joiners}, [s] {
    s->mu.assert_held();  // evaluated under s->mu
    return s->finished;
  });
}

std::optional<JoinError> TaskStateBase::take_outcome_locked() {
  if (taken) throw std::logic_error("the task's result was already taken by an earlier join");
  taken = true;
  if (cancelled) return JoinError::cancelled();
  if (error) return JoinError::failed(std::exchange(error, nullptr));
  return std::nullopt;
}

}  // namespace detail
}  // namespace nimbra::common::rt
