// Test helper: an in-memory MetaServer behind the MetaServerPort seam.
//
// Records every call (connects included) in order. Each method answers by a
// behaviour: the next scripted one for that method, else its default (a
// successful reply). Behaviours can fail with a gRPC code, refuse through the
// reply's status, hang until the caller's time limit cancels them, or block
// until release() is called (to keep the loop busy while commands queue up).
// Test threads wait for the calls (or counts) they expect with wait_for()
// (bounded).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/src/runtime/time.h"
#include "core/src/internode/metaserver_port.h"

namespace nimbra::core::testing_support {

using internode::Hash;
using internode::MetaServerConnection;
using internode::MetaServerPort;
using internode::NodeIdentity;
using internode::RegistrationReply;
using internode::RpcError;
using internode::RpcResult;

// Fields that a method does not carry stay empty: a heartbeat has no namespace or hashes, and a
// prefix query has no node.
struct FakeCall {
  std::string method;  // "connect", "HeartbeatNode", "InsertBlockHashes", ...
  std::string namespace_;
  std::vector<Hash> hashes;
  std::string node;
  std::string node_id;
};

// One message field serves two kinds: the error text of kFail and the reply text of kRefuse.
struct Behaviour {
  // Only the insert and remove calls turn kRefuse into a refusing reply. Heartbeat, unregister and
  // prefix query answer it like kOk, and connect fails on everything but kOk.
  enum class Kind { kOk, kFail, kRefuse, kHang, kBlock };
  Kind kind = Kind::kOk;
  int code = 0;  // kFail: the gRPC code
  std::string message;

  static Behaviour ok() { return {}; }
  static Behaviour fail(int code, std::string message = "failed") { return {Kind::kFail, code, std::move(message)}; }
  static Behaviour refuse(std::string message) { return {Kind::kRefuse, 0, std::move(message)}; }
  static Behaviour hang() { return {Kind::kHang, 0, {}}; }
  static Behaviour block() { return {Kind::kBlock, 0, {}}; }
};

// Must be owned by a shared_ptr before connect is called, because each connection takes a share of
// it through shared_from_this.
class FakeMetaServer final : public MetaServerPort, public std::enable_shared_from_this<FakeMetaServer> {
 public:
  // Scripts the next `times` answers of `method` ("connect" included).
  void script(const std::string& method, Behaviour behaviour, int times = 1) {
    std::lock_guard lock(mu_);
    // Appends, so several script calls for one method are answered in the order they were made.
    // After script("connect", fail, 2), two connects fail and the third gets the default.
    for (int i = 0; i < times; ++i) scripted_[method].push_back(behaviour);
  }
  void set_default(const std::string& method, Behaviour behaviour) {
    std::lock_guard lock(mu_);
    // Applies to calls recorded from now on. Scripted answers still go first, and a call already
    // in progress keeps the behaviour it was given.
    defaults_[method] = std::move(behaviour);
  }
  // Lets every blocked call (and later kBlock ones) go on.
  void release() { released_.store(true); }

  // Atomic because a test thread may change it while a heartbeat on the loop reads it.
  std::atomic<std::uint64_t> stale_after_secs{30};
  // Read without the mutex, so it must not change once a query can be running.
  std::vector<NodePrefix> prefix_reply;  // set before use

  // Returns a copy, so the caller can look through it while further calls are being recorded.
  std::vector<FakeCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts attempts, not successes: a call that fails, hangs or is blocked is included from the
  // moment it arrives.
  std::size_t count(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const FakeCall& c : calls_) n += c.method == method ? 1 : 0;
    return n;
  }
  // Waits (at most `limit`) until `done` holds for the calls so far.
  bool wait_for(const std::function<bool(const std::vector<FakeCall>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    // Polled as well: `done` may look at more than the calls (metrics).
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ held, so it must not call calls() or count(), which would lock
    // the same mutex again. It is tested before the deadline, so a condition that becomes true
    // during the last wait still counts.
    while (!done(calls_)) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
  bool wait_for_count(const std::string& method, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    // Counts in its own loop because count() would lock mu_ a second time.
    return wait_for(
        [&](const std::vector<FakeCall>& calls) {
          std::size_t seen = 0;
          for (const FakeCall& c : calls) seen += c.method == method ? 1 : 0;
          // At least n, not exactly n: several calls may arrive between two looks, and an exact
          // match could be missed.
          return seen >= n;
        },
        limit);
  }

  const std::string& address() const override { return address_; }

  asio::awaitable<std::expected<std::unique_ptr<MetaServerConnection>, std::string>> connect(
      std::chrono::milliseconds) override {
    // Recorded before acting on the behaviour, so a test can wait for the attempt while it is
    // still blocked or hanging.
    const Behaviour b = record(FakeCall{"connect", {}, {}, {}, {}});
    co_await act(b);
    if (b.kind != Behaviour::Kind::kOk) co_return std::unexpected(std::string("connection refused"));
    // Every connection shares the one server, so scripts and recorded calls carry on across
    // reconnects.
    co_return std::make_unique<Connection>(shared_from_this());
  }

  asio::awaitable<RpcResult<std::vector<NodePrefix>>> query_prefix_blocks(const std::string& namespace_,
                                                                          const std::vector<Hash>& hashes,
                                                                          std::chrono::milliseconds) override {
    // The arguments are copied into the record before the first suspension and not touched
    // afterwards.
    const Behaviour b = record(FakeCall{"QueryPrefixBlocks", namespace_, hashes, {}, {}});
    co_await act(b);
    if (b.kind == Behaviour::Kind::kFail) co_return std::unexpected(RpcError::status(b.code, b.message));
    co_return prefix_reply;
  }

 private:
  // Holds a share of the server, so the records and scripts live at least as long as any
  // connection to it.
  class Connection final : public MetaServerConnection {
   public:
    explicit Connection(std::shared_ptr<FakeMetaServer> server) : server_(std::move(server)) {}
    asio::awaitable<RpcResult<std::uint64_t>> heartbeat_node(const NodeIdentity& self,
                                                             std::chrono::milliseconds) override {
      const Behaviour b = server_->record(FakeCall{"HeartbeatNode", {}, {}, self.node, self.node_id});
      co_await server_->act(b);
      if (b.kind == Behaviour::Kind::kFail) co_return std::unexpected(RpcError::status(b.code, b.message));
      // Loaded after the behaviour has run, so a value set while the heartbeat was blocked is the
      // one returned.
      co_return server_->stale_after_secs.load();
    }
    asio::awaitable<RpcResult<RegistrationReply>> insert_block_hashes(const std::string& ns,
                                                                     const std::vector<Hash>& hashes,
                                                                     const NodeIdentity& self,
                                                                     std::chrono::milliseconds) override {
      // Not a coroutine itself: it passes the arguments on by value, so the returned awaitable
      // does not depend on the caller's references.
      return server_->registration("InsertBlockHashes", ns, hashes, self);
    }
    asio::awaitable<RpcResult<RegistrationReply>> remove_block_hashes(const std::string& ns,
                                                                     const std::vector<Hash>& hashes,
                                                                     const NodeIdentity& self,
                                                                     std::chrono::milliseconds) override {
      return server_->registration("RemoveBlockHashes", ns, hashes, self);
    }
    asio::awaitable<RpcResult<std::uint64_t>> unregister_node(const NodeIdentity& self,
                                                              std::chrono::milliseconds) override {
      const Behaviour b = server_->record(FakeCall{"UnregisterNode", {}, {}, self.node, self.node_id});
      co_await server_->act(b);
      if (b.kind == Behaviour::Kind::kFail) co_return std::unexpected(RpcError::status(b.code, b.message));
      co_return 0;
    }

   private:
    std::shared_ptr<FakeMetaServer> server_;
  };

  asio::awaitable<RpcResult<RegistrationReply>> registration(std::string method, std::string ns,
                                                             std::vector<Hash> hashes, NodeIdentity self) {
    // Taken first, because the next statement moves the hashes into the record.
    const std::size_t n = hashes.size();
    const Behaviour b = record(FakeCall{std::move(method), std::move(ns), std::move(hashes), self.node, self.node_id});
    co_await act(b);
    if (b.kind == Behaviour::Kind::kFail) co_return std::unexpected(RpcError::status(b.code, b.message));
    RegistrationReply reply;
    reply.status_present = true;
    // A refusal is a successful RPC whose status says no, unlike kFail above, which yields no
    // reply at all.
    reply.ok = b.kind != Behaviour::Kind::kRefuse;
    reply.message = b.message;
    // Echoes the number of hashes sent, on a refusal too: three hashes give 3.
    reply.count = n;
    co_return reply;
  }

  // Choosing the answer and recording the call happen under one lock, so scripted answers are used
  // up in the same order as the calls are listed.
  Behaviour record(FakeCall call) {
    std::lock_guard lock(mu_);
    // A method without a default gets a fresh entry here, which is kOk.
    Behaviour b = defaults_[call.method];
    auto& queue = scripted_[call.method];
    if (!queue.empty()) {
      b = queue.front();
      queue.pop_front();
    }
    // Comes last because the method name inside the call is the key for both lookups above.
    calls_.push_back(std::move(call));
    cv_.notify_all();
    return b;
  }

  asio::awaitable<void> act(const Behaviour& b) {
    // The fake ignores the time limits it is passed. The hour merely has to outlast them, and the
    // caller's cancellation is what ends the wait.
    if (b.kind == Behaviour::Kind::kHang) co_await common::rt::sleep(std::chrono::hours(1));
    // Sleeps between looks instead of blocking the thread, so other coroutines on the same loop
    // can run.
    if (b.kind == Behaviour::Kind::kBlock) {
      while (!released_.load()) co_await common::rt::sleep(std::chrono::milliseconds(1));
    }
  }

  const std::string address_ = "http://fake-metaserver:1";
  // Mutable, like the condition variable, so that the const query and wait methods can lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<FakeCall> calls_;
  std::map<std::string, std::deque<Behaviour>> scripted_;
  std::map<std::string, Behaviour> defaults_;
  // Goes from false to true once and is never reset, so after a release a kBlock answer no longer
  // waits.
  std::atomic<bool> released_{false};
};

}  // namespace nimbra::core::testing_support
