#include "proto/src/server/engine_server.h"

#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/src/logging/logging.h"
#include "common/src/sync/mutex.h"
#include "common/src/text/client_text.h"
#include "proto/src/codec/byte_buffer.h"
#include "proto/src/codec/wire_codec.h"
#include "proto/src/server/call_probe.h"

namespace nimbra::proto {

namespace {

constexpr std::string_view kLogTarget = "nimbra_proto::server::engine_server";

grpc::Status status(grpc::StatusCode code, std::string text) { return {code, std::move(text)}; }

// The status as it goes out: its message travels as a header, which a client
// refuses beyond its metadata limit by breaking the whole connection, so a
// message longer than common::kStatusMessageLimit is cut (and marked).
grpc::Status bounded(grpc::Status st) {
  if (st.error_message().size() <= common::kStatusMessageLimit) return st;
  return grpc::Status(st.error_code(), common::clip(st.error_message(), common::kStatusMessageLimit),
                      st.error_details());
}

class Call;
using Invoke = void (*)(Call& call, std::span<const std::uint8_t> request);

struct Method {
  std::string_view path;
  Invoke invoke;
};

// One call of a method of the table, from routing to OnDone.
//
// Every operation on the call (Start*, Finish, response metadata) happens
// under mu_ and only while finished_ is false, so nothing is started after
// Finish whichever thread gets there first: a reaction, the Executor, the
// service's completion or a SessionStream. mu_ is recursive because gRPC may
// run OnDone inline inside Finish on the thread that called it.
//
// Memory: reference counted. OnDone drops the reference gRPC's side holds;
// a posted dispatch, an outstanding completion and a SessionStream each hold
// one more, so the object outlives every party that may still touch it.
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  class Ref {
   public:
    Ref() = default;
    explicit Ref(Call* call) : call_(call) { call_->refs_.fetch_add(1, std::memory_order_relaxed); }
    Ref(Ref&& other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
      if (this != &other) {
        reset();
        call_ = std::exchange(other.call_, nullptr);
      }
      return *this;
    }
    ~Ref() { reset(); }
    Call* operator->() const { return call_; }
    explicit operator bool() const { return call_ != nullptr; }
    void reset() {
      if (call_ != nullptr) std::exchange(call_, nullptr)->unref();
    }

   private:
    Call* call_ = nullptr;
  };

  Call(grpc::GenericCallbackServerContext* ctx, const Method* method, std::shared_ptr<Engine> engine,
       Executor executor, std::size_t max_decoding, std::size_t max_encoding)
      : ctx_(ctx),
        method_(method),
        engine_(std::move(engine)),
        executor_(std::move(executor)),
        max_decoding_(max_decoding),
        max_encoding_(max_encoding) {}

  // Runs inside CreateReactor: refuses a compressed request, else starts
  // reading.
  void start() {
    common::RecursiveMutexLock lock(mu_);
    if (const std::string_view coding = request_encoding(ctx_->c_call()); !coding.empty()) {
      ctx_->AddTrailingMetadata("grpc-accept-encoding", "identity");
      finish_locked(
          status(grpc::StatusCode::UNIMPLEMENTED,
                 fmt::format("Content is compressed with `{}` which isn't supported", common::clipped(coding))));
      return;
    }
    for (const auto& [key, value] : ctx_->client_metadata()) {
      metadata_.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    StartRead(&request_);
  }

  Ref ref() { return Ref(this); }
  Engine& engine() { return *engine_; }
  Metadata take_metadata() { return std::move(metadata_); }

  void OnReadDone(bool ok) override {
    common::RecursiveMutexLock lock(mu_);
    if (finished_) return;
    if (ok) {
      if (have_request_) {  // further messages of a unary body are read and dropped
        scratch_.Clear();
        StartRead(&scratch_);
        return;
      }
      if (last_message_compressed(ctx_->c_call())) {
        finish_locked(status(grpc::StatusCode::INTERNAL,
                             "protocol error: received message with compressed-flag but no "
                             "grpc-encoding was specified"));
        return;
      }
      if (const std::size_t length = request_.Length(); length > max_decoding_) {
        finish_locked(status(grpc::StatusCode::OUT_OF_RANGE,
                             fmt::format("Error, decoded message length too large: found {} bytes, "
                                         "the limit is: {} bytes",
                                         length, max_decoding_)));
        return;
      }
      have_request_ = true;
      StartRead(&scratch_);  // read the body to its end before calling the operation
      return;
    }
    if (ctx_->IsCancelled()) {
      finish_locked(grpc::Status::CANCELLED);
      return;
    }
    if (!have_request_) {
      finish_locked(status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    executor_([self = ref()]() mutable { self->dispatch(); });
  }

  void OnWriteDone(bool ok) override {
    common::RecursiveMutexLock lock(mu_);
    writes_.pop_front();
    writing_ = false;
    if (!ok || finished_) {
      writes_.clear();
      return;
    }
    if (!start_write_locked() && pending_finish_) finish_pending_locked();
  }

  void OnCancel() override {
    common::RecursiveMutexLock lock(mu_);
    finish_locked(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      common::RecursiveMutexLock lock(mu_);
      done_ = true;
      post_closed_locked();
    }
    unref();  // gRPC's reference
  }

  // Ends the call with `st` unless it has ended already.
  void finish(grpc::Status st) {
    common::RecursiveMutexLock lock(mu_);
    finish_locked(std::move(st));
  }

  template <class M>
  void complete(Outcome<M> outcome) {
    if (!outcome) {
      finish(std::move(outcome).error());
      return;
    }
    const std::size_t size = outcome->message.ByteSizeLong();
    const bool fits = size <= max_encoding_;
    grpc::ByteBuffer encoded;
    if (fits) encoded = serialize_to_buffer(outcome->message, size);
    common::RecursiveMutexLock lock(mu_);
    if (finished_) return;
    for (const auto& [key, value] : outcome->metadata) ctx_->AddInitialMetadata(key, value);
    if (!fits) {  // the headers go out, then the refusal in the trailers
      StartSendInitialMetadata();
      finish_locked(encoding_limit_status(size));
      return;
    }
    response_ = std::move(encoded);
    finished_ = true;
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // ---- Session

  void accept_session(SessionOutcome outcome) {
    if (!outcome) {
      finish(std::move(outcome).error());
      return;
    }
    common::RecursiveMutexLock lock(mu_);
    accepted_ = true;
    on_closed_ = std::move(outcome->on_closed);
    if (done_) {  // the client left before the service answered
      post_closed_locked();
      return;
    }
    if (finished_) return;
    for (const auto& [key, value] : outcome->metadata) ctx_->AddInitialMetadata(key, value);
    StartSendInitialMetadata();
    if (!start_write_locked() && pending_finish_) finish_pending_locked();
  }

  void session_send(const SessionEvent& event) {
    const std::size_t size = event.ByteSizeLong();
    if (size > max_encoding_) {
      session_finish(encoding_limit_status(size));
      return;
    }
    grpc::ByteBuffer buffer = serialize_to_buffer(event, size);
    common::RecursiveMutexLock lock(mu_);
    if (finished_ || pending_finish_) return;
    writes_.push_back(std::move(buffer));
    if (accepted_) start_write_locked();
  }

  void session_finish(grpc::Status st) {
    common::RecursiveMutexLock lock(mu_);
    if (finished_ || pending_finish_) return;
    if (!accepted_ || writing_ || !writes_.empty()) {
      pending_finish_ = std::move(st);  // after the headers and the queued events
      return;
    }
    finish_locked(std::move(st));
  }

 private:
  ~Call() override = default;

  void unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  void dispatch() {
    try {
      // Takes the request over: what gRPC received goes back to its quota
      // when `bytes` ends, inside grpc_byte_buffer_destroy (byte_buffer.h).
      const ContiguousBytes bytes(request_);
      method_->invoke(*this, bytes.bytes());
    } catch (const std::exception& e) {
      NIMBRA_ERROR("operation of {} failed: {}", method_->path, e.what());
      finish(status(grpc::StatusCode::INTERNAL, e.what()));
    } catch (...) {
      NIMBRA_ERROR("operation of {} failed", method_->path);
      finish(status(grpc::StatusCode::INTERNAL, "internal error"));
    }
  }

  grpc::Status encoding_limit_status(std::size_t size) const {
    return status(grpc::StatusCode::OUT_OF_RANGE,
                  fmt::format("Error, encoded message length too large: found {} bytes, the "
                              "limit is: {} bytes",
                              size, max_encoding_));
  }

  void finish_locked(grpc::Status st) NIMBRA_REQUIRES(mu_) {
    if (finished_) return;
    finished_ = true;
    Finish(bounded(std::move(st)));
  }

  void finish_pending_locked() NIMBRA_REQUIRES(mu_) {
    grpc::Status st = *std::move(pending_finish_);
    pending_finish_.reset();
    finish_locked(std::move(st));
  }

  // Starts the next queued write; true when a write is in flight afterwards.
  bool start_write_locked() NIMBRA_REQUIRES(mu_) {
    if (writing_) return true;
    if (writes_.empty() || finished_) return false;
    writing_ = true;
    if (pending_finish_ && writes_.size() == 1) {
      grpc::Status st = *std::move(pending_finish_);
      pending_finish_.reset();
      finished_ = true;
      StartWriteAndFinish(&writes_.front(), grpc::WriteOptions(), bounded(std::move(st)));
    } else {
      StartWrite(&writes_.front());
    }
    return true;
  }

  void post_closed_locked() NIMBRA_REQUIRES(mu_) {
    if (!accepted_ || !on_closed_) return;
    executor_(std::exchange(on_closed_, nullptr));
  }

  grpc::GenericCallbackServerContext* const ctx_;
  const Method* const method_;
  const std::shared_ptr<Engine> engine_;
  const Executor executor_;
  const std::size_t max_decoding_;
  const std::size_t max_encoding_;
  std::atomic<int> refs_{1};

  // Read only by gRPC reactions until the body has ended, then only by the
  // dispatch on the Executor.
  grpc::ByteBuffer request_;
  grpc::ByteBuffer scratch_;
  bool have_request_ = false;
  Metadata metadata_;

  common::RecursiveMutex mu_;
  bool finished_ NIMBRA_GUARDED_BY(mu_) = false;        // Finish called (or scheduled with the last write)
  bool done_ NIMBRA_GUARDED_BY(mu_) = false;            // OnDone ran
  grpc::ByteBuffer response_ NIMBRA_GUARDED_BY(mu_);    // unary reply, alive until OnDone
  // Session only.
  bool accepted_ NIMBRA_GUARDED_BY(mu_) = false;
  bool writing_ NIMBRA_GUARDED_BY(mu_) = false;
  std::deque<grpc::ByteBuffer> writes_ NIMBRA_GUARDED_BY(mu_);  // front is in flight while writing_
  std::optional<grpc::Status> pending_finish_ NIMBRA_GUARDED_BY(mu_);
  std::move_only_function<void()> on_closed_ NIMBRA_GUARDED_BY(mu_);
};

// Completion of a unary operation. If the service drops it without calling
// it, the call ends with INTERNAL rather than hanging.
template <class M>
class UnaryDone {
 public:
  explicit UnaryDone(Call::Ref call) : call_(std::move(call)) {}
  UnaryDone(UnaryDone&&) noexcept = default;
  UnaryDone& operator=(UnaryDone&&) noexcept = default;
  ~UnaryDone() {
    if (call_) call_->finish(status(grpc::StatusCode::INTERNAL, "the operation ended without a reply"));
  }
  void operator()(Outcome<M> outcome) {
    Call::Ref call = std::move(call_);
    call->template complete<M>(std::move(outcome));
  }

 private:
  Call::Ref call_;
};

class SessionDoneGuard {
 public:
  explicit SessionDoneGuard(Call::Ref call) : call_(std::move(call)) {}
  SessionDoneGuard(SessionDoneGuard&&) noexcept = default;
  SessionDoneGuard& operator=(SessionDoneGuard&&) noexcept = default;
  ~SessionDoneGuard() {
    if (call_) call_->finish(status(grpc::StatusCode::INTERNAL, "the operation ended without a reply"));
  }
  void operator()(SessionOutcome outcome) {
    Call::Ref call = std::move(call_);
    call->accept_session(std::move(outcome));
  }

 private:
  Call::Ref call_;
};

class SessionStreamImpl final : public SessionStream {
 public:
  explicit SessionStreamImpl(Call::Ref call) : call_(std::move(call)) {}
  void send(const SessionEvent& event) override { call_->session_send(event); }
  void finish(grpc::Status st) override { call_->session_finish(std::move(st)); }

 private:
  Call::Ref call_;
};

template <class Req, class Resp, void (Engine::*Op)(Request<Req>, Done<Resp>)>
void invoke_unary(Call& call, std::span<const std::uint8_t> bytes) {
  auto decoded = decode<Req>(bytes);
  if (!decoded) {
    call.finish(status(grpc::StatusCode::INTERNAL, decoded.error().display_text()));
    return;
  }
  (call.engine().*Op)(Request<Req>{std::move(*decoded), call.take_metadata()},
                      Done<Resp>(UnaryDone<Resp>(call.ref())));
}

void invoke_session(Call& call, std::span<const std::uint8_t> bytes) {
  auto decoded = decode<SessionRequest>(bytes);
  if (!decoded) {
    call.finish(status(grpc::StatusCode::INTERNAL, decoded.error().display_text()));
    return;
  }
  call.engine().session(Request<SessionRequest>{std::move(*decoded), call.take_metadata()},
                        std::make_shared<SessionStreamImpl>(call.ref()),
                        SessionDone(SessionDoneGuard(call.ref())));
}

constexpr std::array<Method, 12> kMethods{{
    {"/nimbra.Engine/RegisterContextBatch",
     &invoke_unary<RegisterContextRequest, RegisterContextResponse, &Engine::register_context_batch>},
    {"/nimbra.Engine/Save", &invoke_unary<SaveRequest, SaveResponse, &Engine::save>},
    {"/nimbra.Engine/Load", &invoke_unary<LoadRequest, LoadResponse, &Engine::load>},
    {"/nimbra.Engine/QueryPrefetch",
     &invoke_unary<QueryRequest, QueryResponse, &Engine::query_prefetch>},
    {"/nimbra.Engine/Release", &invoke_unary<ReleaseRequest, ReleaseResponse, &Engine::release>},
    {"/nimbra.Engine/UnregisterContext",
     &invoke_unary<UnregisterRequest, UnregisterResponse, &Engine::unregister_context>},
    {"/nimbra.Engine/QueryBlocksForTransfer",
     &invoke_unary<QueryBlocksForTransferRequest, QueryBlocksForTransferResponse,
                   &Engine::query_blocks_for_transfer>},
    {"/nimbra.Engine/ReleaseTransferLock",
     &invoke_unary<ReleaseTransferLockRequest, ReleaseTransferLockResponse,
                   &Engine::release_transfer_lock>},
    {"/nimbra.Engine/RdmaHandshake",
     &invoke_unary<RdmaHandshakeRequest, RdmaHandshakeResponse, &Engine::rdma_handshake>},
    {"/nimbra.Engine/Shutdown", &invoke_unary<ShutdownRequest, ShutdownResponse, &Engine::shutdown>},
    {"/nimbra.Engine/Health", &invoke_unary<HealthRequest, HealthResponse, &Engine::health>},
    {"/nimbra.Engine/Session", &invoke_session},
}};

const Method* find_method(std::string_view uri_path) {
  const std::string_view path = uri_path.substr(0, uri_path.find('?'));
  for (const Method& m : kMethods) {
    if (m.path == path) return &m;
  }
  return nullptr;
}

// The answer to a path this service does not serve: UNIMPLEMENTED, no text,
// no body; the request is not read.
class NotServed final : public grpc::ServerGenericBidiReactor {
 public:
  NotServed() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

}  // namespace

EngineServer::EngineServer(std::shared_ptr<Engine> engine, Executor executor)
    : engine_(std::move(engine)), executor_(std::move(executor)) {}

grpc::ServerGenericBidiReactor* EngineServer::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  const Method* method = find_method(ctx->method());
  if (method == nullptr) return new NotServed();
  auto* call = new Call(ctx, method, engine_, executor_, max_decoding_, max_encoding_);
  call->start();
  return call;
}

}  // namespace nimbra::proto
