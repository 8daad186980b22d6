// RawFakeServer: a gRPC server for client tests that answers every call with
// whatever bytes and status a test chooses, including what no correct
// server sends (no message, oversized or undecodable messages), or never
// answers until the client cancels.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "proto/src/codec/byte_buffer.h"
#include "proto/src/rpc/metadata.h"
#include "proto/src/server/call_probe.h"

namespace nimbra::proto::testing {

// With `hang` set the other fields are ignored. An empty string in `message` still sends a
// message, of length zero, unlike nullopt.
struct RawAnswer {
  std::optional<std::string> message;  // nothing: the body carries no message
  grpc::Status status;
  Metadata initial_metadata;
  Metadata trailing_metadata;
  bool hang = false;  // answer nothing until the client cancels
};

struct SeenCall {
  std::string method;
  std::string request;
  bool compressed = false;    // grpc-encoding other than identity, or flag 1
  bool has_deadline = false;  // the client sent grpc-timeout
  Metadata metadata;
};

// Each call gets its own Reactor, which gathers a SeenCall, passes it to the handler and sends
// back the answer. The handler runs on gRPC's threads, possibly for several calls at once, so
// state it shares with the test needs its own synchronization.
class RawFakeServer {
 public:
  using Handler = std::function<RawAnswer(const SeenCall&)>;

  explicit RawFakeServer(Handler handler) : service_(this), handler_(std::move(handler)) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port; BuildAndStart stores the chosen one in `port`.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // -1 lifts gRPC's own size limits, so oversized messages reach the handler or the client.
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~RawFakeServer() {
    // A deadline of now cancels calls still open, so a hanging one gets OnCancel and finishes
    // instead of blocking Wait.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }

  int port = 0;
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port); }

  SeenCall last_call() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits (bounded only as a guard against hangs) for `n` cancelled calls.
  bool wait_cancelled(std::size_t n) {
    std::unique_lock lock(mu_);
    // The count covers the server's whole life, not just the time since the previous wait. False
    // means 60 seconds passed first.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return cancelled_ >= n; });
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RawFakeServer* owner, grpc::GenericCallbackServerContext* ctx) : owner_(owner), ctx_(ctx) {
      seen_.method = ctx->method();
      // A call without a timeout has a deadline in the infinite future, so one more than a year
      // away counts as none.
      seen_.has_deadline = ctx->deadline() < std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
      seen_.compressed = !request_encoding(ctx->c_call()).empty();
      for (const auto& [k, v] : ctx->client_metadata()) {
        seen_.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (ok) {
        seen_.compressed = seen_.compressed || last_message_compressed(ctx_->c_call());
        const ContiguousBytes bytes(request_);
        // Each message overwrites the one before, so a streaming client's last message is what
        // stays, while `compressed` stays true once set.
        seen_.request.assign(reinterpret_cast<const char*>(bytes.bytes().data()), bytes.bytes().size());
        StartRead(&request_);
        return;
      }
      // A failed read means the client has sent its last message or the call broke off; either way
      // the call is recorded and the handler runs.
      RawAnswer answer = owner_->record(seen_);
      if (answer.hang) {
        std::lock_guard lock(mu_);
        hanging_ = true;
        // OnCancel may come before or after this point. Under mu_, whichever of the two runs
        // second sees the other's flag and calls Finish, so it happens exactly once.
        if (cancelled_) Finish(grpc::Status::CANCELLED);
        return;
      }
      for (const auto& [k, v] : answer.initial_metadata) ctx_->AddInitialMetadata(k, v);
      for (const auto& [k, v] : answer.trailing_metadata) ctx_->AddTrailingMetadata(k, v);
      if (answer.message) {
        grpc::Slice slice(*answer.message);
        // The write is asynchronous, so the buffer is a member that lives until OnDone.
        reply_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), answer.status);
      } else {
        if (!answer.initial_metadata.empty()) StartSendInitialMetadata();
        Finish(answer.status);
      }
    }
    void OnCancel() override {
      // Called before taking the reactor's mu_, so the server's lock is never nested inside it.
      // Calls that do not hang are counted too.
      owner_->note_cancel();
      std::lock_guard lock(mu_);
      cancelled_ = true;
      if (hanging_) Finish(grpc::Status::CANCELLED);
    }
    // The reactor owns itself; OnDone is gRPC's last callback on it.
    void OnDone() override { delete this; }

   private:
    RawFakeServer* owner_;
    grpc::GenericCallbackServerContext* ctx_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    SeenCall seen_;
    std::mutex mu_;
    bool hanging_ = false;
    bool cancelled_ = false;
  };

  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(RawFakeServer* owner) : owner_(owner) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(owner_, ctx);
    }

   private:
    RawFakeServer* owner_;
  };

  RawAnswer record(const SeenCall& seen) {
    {
      std::lock_guard lock(mu_);
      last_ = seen;
      ++calls_;
    }
    // Runs outside the lock, so a handler may use calls() or last_call(), which already include
    // this call.
    return handler_(seen);
  }
  void note_cancel() {
    {
      std::lock_guard lock(mu_);
      ++cancelled_;
    }
    cv_.notify_all();
  }

  Service service_;
  Handler handler_;
  // Declared after service_ so that it is destroyed first: a registered service must outlive its
  // server.
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  SeenCall last_;
  std::size_t calls_ = 0;
  std::size_t cancelled_ = 0;
};

}  // namespace nimbra::proto::testing
