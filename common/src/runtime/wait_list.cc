/*
 * Keeps parked waiters in an intrusive doubly linked FIFO and resumes them through one virtual
 * call, on_wake(). park() heap-allocates an AsyncNode whose on_wake() posts the coroutine's
 * completion, while park_blocking() links a BlockingNode on its own stack and sleeps on that
 * node's condition variable. Wakes and cancellations both pass through unlink() under the owner's
 * mutex, and the linked_ flag it clears decides which of the two wins.
 */
#include "common/src/runtime/wait_list.h"
#include "common/src/sync/mutex.h"

#include <condition_variable>
#include <stdexcept>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace nimbra::common::rt::detail {

// The node must not be linked already; nothing checks this. With A queued, pushing B points
// A.next_ and tail_ at B while head_ stays A.
void WaitList::push_back(WaitNode& node) {
  node.prev_ = tail_;
  node.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &node;
  } else {
    head_ = &node;
  }
  tail_ = &node;
  node.linked_ = true;
  ++size_;
}

// Needs no search, but the node must be linked in this list. A null neighbour marks that end of
// the list, so removing the only node leaves head_ and tail_ both null.
void WaitList::unlink(WaitNode& node) {
  if (node.prev_ != nullptr) {
    node.prev_->next_ = node.next_;
  } else {
    head_ = node.next_;
  }
  if (node.next_ != nullptr) {
    node.next_->prev_ = node.prev_;
  } else {
    tail_ = node.prev_;
  }
  node.prev_ = node.next_ = nullptr;
  node.linked_ = false;
  --size_;
}

bool WaitList::cancel(WaitNode& node, std::error_code ec) {
  if (!node.linked_) return false;
  unlink(node);
  node.on_wake(ec);
  return true;
}

void WaitList::wake_front(std::error_code ec) {
  WaitNode& node = *head_;
  // Unlinking comes first because on_wake() hands an AsyncNode to its completion, which may free
  // it on another thread.
  unlink(node);
  node.on_wake(ec);
}

std::size_t WaitList::wake_all(std::error_code ec) {
  std::size_t n = 0;
  while (head_ != nullptr) {
    wake_front(ec);
    ++n;
  }
  return n;
}

namespace {

// A parked coroutine. Owned by the list while linked; once unlinked,
// ownership passes to the completion posted to the coroutine's executor,
// which clears the cancellation slot, frees the node and resumes the
// coroutine. The cancellation handler runs on that same executor (the task's
// strand), so it never overlaps the completion.
template <class Handler>
class AsyncNode final : public WaitNode {
 public:
  AsyncNode(Handler handler, ParkTarget target)
      : handler_(std::move(handler)),
        target_(std::move(target)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(handler_)) {}

  // Before the node is linked, so the handler exists whenever a waker could
  // complete the node.
  void install_cancellation() {
    if (slot_.is_connected()) slot_.template emplace<Canceller>(this);
  }

  common::Mutex& mu() { return *target_.mu; }
  WaitList& list() { return *target_.list; }

  void on_wake(std::error_code ec) override {
    // A copy, because the completion may destroy the node, and work_ with it, while post() is
    // still running here.
    auto ex = work_;
    // Reads need at wake time, so a value the waker stored there becomes the result of park().
    asio::post(ex, [self = std::unique_ptr<AsyncNode>(this), ec, need = this->need]() mutable {
      // The slot's Canceller holds a raw pointer to this node, so it must go before the node is
      // freed.
      self->slot_.clear();
      Handler handler = std::move(self->handler_);
      self.reset();
      std::move(handler)(ec, need);
    });
  }

 private:
  struct Canceller {
    AsyncNode* node;
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      // A copy: keeps the owner's mutex alive for this whole call.
      ParkTarget target = node->target_;
      common::MutexLock lock(*target.mu);
      target.list->cancel(*node, asio::error::operation_aborted);
    }
  };

  Handler handler_;
  ParkTarget target_;
  // Tracked work keeps the executor's context from running out of work while the coroutine is
  // parked.
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
  asio::associated_cancellation_slot_t<Handler> slot_;
};

class BlockingNode final : public WaitNode {
 public:
  void on_wake(std::error_code ec) override {
    woken = true;
    error = ec;
    // Runs under the owner's mutex, so the waiter cannot return and destroy this stack-held cv
    // before the notify is done.
    cv.notify_one();
  }
  bool woken = false;
  std::error_code error;
  std::condition_variable_any cv;
};

}  // namespace

asio::awaitable<std::size_t> park(ParkTarget target, ReadyFn ready, std::size_t need) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, std::size_t)>(
      [target = std::move(target), ready, need](auto handler) mutable {
        using Node = AsyncNode<decltype(handler)>;
        auto* node = new Node(std::move(handler), std::move(target));
        node->need = need;
        node->install_cancellation();
        common::MutexLock lock(node->mu());
        if (ready()) {
          // This node was never linked, so a cancellation arriving before the completion runs
          // finds linked_ false and does nothing.
          node->on_wake({});  // completes through a post, never inline
        } else {
          node->list().push_back(*node);
        }
      },
      asio::use_awaitable);
}

asio::awaitable<void> throw_if_cancelled() {
  // The state still records a cancellation that came after a waker had unlinked the node, when
  // cancel() had no effect.
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted, "cancelled");
  }
}

ParkStatus park_blocking(common::MutexLock& lock, WaitList& list, std::size_t need,
                         std::stop_token stop,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Checked before linking, so the throw leaves the list untouched.
  if (on_runtime_worker()) {
    throw std::logic_error("blocking wait on a runtime worker thread; await the async form instead");
  }
  BlockingNode node;
  node.need = need;
  list.push_back(node);
  auto woken = [&node] { return node.woken; };
  if (deadline) {
    node.cv.wait_until(lock.native(), stop, *deadline, woken);
  } else {
    node.cv.wait(lock.native(), stop, woken);
  }
  // Tests the flag, not the wait's outcome: a wake that lands just as the deadline passes still
  // counts as a wake.
  if (!node.woken) {
    // Still linked: leave without having consumed anything.
    list.cancel(node, asio::error::operation_aborted);
    // If a stop request and an expired deadline coincide, the stop is reported.
    return stop.stop_requested() ? ParkStatus::kStopped : ParkStatus::kTimedOut;
  }
  return node.error ? ParkStatus::kAborted : ParkStatus::kWoken;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  // Compares against the remaining room, since adding first could overflow: duration::max() gives
  // time_point::max(), and -5ms has already returned now.
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace nimbra::common::rt::detail
