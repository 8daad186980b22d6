// FakeEngine: an Engine for tests of the dispatch. It counts the calls of
// every operation, answers from simple rules, and records Session opens and
// closes.
//
// Rules: health, shutdown, register_context_batch, load, unregister_context
// answer an ok status; save answers INVALID_ARGUMENT for a negative
// device_id; query_prefetch answers ready with one hit per requested hash and
// a 16-byte lease; release answers the empty reply; rdma_handshake answers
// `handshake_reply_bytes` bytes of metadata; release_transfer_lock answers
// the number of characters of the session id; query_blocks_for_transfer
// never answers (drops its completion); session refuses an empty
// instance_id and otherwise accepts, adding the header "x-session: open".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "proto/src/server/engine.h"

namespace nimbra::proto::testing {

enum class Op : std::size_t {
  kRegister, kSave, kLoad, kQuery, kRelease, kUnregister, kQueryTransfer, kReleaseLock,
  kHandshake, kShutdown, kHealth, kSession, kCount
};

class FakeEngine final : public Engine {
 public:
  std::size_t handshake_reply_bytes = 4;

  std::size_t calls(Op op) const { return calls_[static_cast<std::size_t>(op)].load(); }
  std::size_t total_calls() const {
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.load();
    return n;
  }
  std::string last_health_metadata(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = health_metadata_.find(key);
    return it == health_metadata_.end() ? std::string() : it->second;
  }

  // Waits (bounded only as a guard against hangs) until `n` sessions have
  // opened / closed.
  bool wait_sessions_opened(std::size_t n) { return wait([&] { return opened_ >= n; }); }
  bool wait_sessions_closed(std::size_t n) { return wait([&] { return closed_ >= n; }); }
  std::size_t sessions_closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<std::string> opened_instances() {
    std::lock_guard lock(mu_);
    return opened_ids_;
  }

  void register_context_batch(Request<RegisterContextRequest>, Done<RegisterContextResponse> done) override {
    count(Op::kRegister);
    done(ok_status<RegisterContextResponse>());
  }
  void save(Request<SaveRequest> request, Done<SaveResponse> done) override {
    count(Op::kSave);
    if (request.message.device_id() < 0) {
      done(std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                        "device_id " + std::to_string(request.message.device_id()) +
                                            " must be >= 0")));
      return;
    }
    done(ok_status<SaveResponse>());
  }
  void load(Request<LoadRequest>, Done<LoadResponse> done) override {
    count(Op::kLoad);
    done(ok_status<LoadResponse>());
  }
  void query_prefetch(Request<QueryRequest> request, Done<QueryResponse> done) override {
    count(Op::kQuery);
    Response<QueryResponse> r;
    r.message.mutable_ready()->set_hit_blocks(static_cast<std::uint64_t>(request.message.block_hashes_size()));
    r.message.mutable_ready()->set_lease(std::string(16, 'L'));
    done(std::move(r));
  }
  void release(Request<ReleaseRequest>, Done<ReleaseResponse> done) override {
    count(Op::kRelease);
    done(Response<ReleaseResponse>{});
  }
  void unregister_context(Request<UnregisterRequest> request, Done<UnregisterResponse> done) override {
    count(Op::kUnregister);
    // An id starting with "echo:" is refused with the whole id in the text.
    if (request.message.instance_id().starts_with("echo:")) {
      done(std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                        "instance " + request.message.instance_id() + " not found")));
      return;
    }
    done(ok_status<UnregisterResponse>());
  }
  void query_blocks_for_transfer(Request<QueryBlocksForTransferRequest>,
                                 Done<QueryBlocksForTransferResponse>) override {
    count(Op::kQueryTransfer);  // drops `done`
  }
  void release_transfer_lock(Request<ReleaseTransferLockRequest> request,
                             Done<ReleaseTransferLockResponse> done) override {
    count(Op::kReleaseLock);
    auto r = ok_status<ReleaseTransferLockResponse>();
    r.message.set_released_blocks(request.message.transfer_session_id().size());
    done(std::move(r));
  }
  void rdma_handshake(Request<RdmaHandshakeRequest>, Done<RdmaHandshakeResponse> done) override {
    count(Op::kHandshake);
    auto r = ok_status<RdmaHandshakeResponse>();
    r.message.set_handshake_metadata(std::string(handshake_reply_bytes, 'M'));
    done(std::move(r));
  }
  void shutdown(Request<ShutdownRequest>, Done<ShutdownResponse> done) override {
    count(Op::kShutdown);
    done(ok_status<ShutdownResponse>());
  }
  void health(Request<HealthRequest> request, Done<HealthResponse> done) override {
    count(Op::kHealth);
    {
      std::lock_guard lock(mu_);
      health_metadata_ = request.metadata;
    }
    auto r = ok_status<HealthResponse>();
    r.metadata.emplace("x-engine", "fake");
    done(std::move(r));
  }
  void session(Request<SessionRequest> request, std::shared_ptr<SessionStream>, SessionDone done) override {
    count(Op::kSession);
    if (request.message.instance_id().empty()) {
      done(std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "instance_id must not be empty")));
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++opened_;
      opened_ids_.push_back(request.message.instance_id());
    }
    cv_.notify_all();
    SessionAccepted accepted;
    accepted.metadata.emplace("x-session", "open");
    accepted.on_closed = [this] {
      {
        std::lock_guard lock(mu_);
        ++closed_;
      }
      cv_.notify_all();
    };
    done(std::move(accepted));
  }

 private:
  template <class M>
  static Response<M> ok_status() {
    Response<M> r;
    r.message.mutable_status()->set_ok(true);
    return r;
  }
  void count(Op op) { calls_[static_cast<std::size_t>(op)].fetch_add(1); }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), pred);
  }

  std::array<std::atomic<std::size_t>, static_cast<std::size_t>(Op::kCount)> calls_{};
  std::mutex mu_;
  std::condition_variable cv_;
  Metadata health_metadata_;
  std::size_t opened_ = 0;
  std::size_t closed_ = 0;
  std::vector<std::string> opened_ids_;
};

}  // namespace nimbra::proto::testing
