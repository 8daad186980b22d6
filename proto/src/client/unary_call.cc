#include "proto/src/client/unary_call.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include "common/src/sync/mutex.h"
#include "proto/src/codec/byte_buffer.h"
#include "proto/src/codec/wire_codec.h"

namespace nimbra::proto::detail {

namespace {

// Everything one call needs until its completion has run.
struct CallState {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  Executor executor;
  std::move_only_function<void(RawReply)> done;
  std::size_t receive_limit = kClientReceiveLimit;
  std::unique_ptr<grpc::Alarm> alarm;  // the time limit, when there is one

  // Stored (release) once everything above is set and before gRPC may run a
  // callback of the call; loaded (acquire) first by each callback. gRPC
  // already orders the two, but Debian's gRPC is not built with
  // ThreadSanitizer, which sees this pair instead: the caller's writes,
  // including what its reply callback captures, come before the callback.
  std::atomic<bool> published{false};

  common::Mutex mu;
  bool finished NIMBRA_GUARDED_BY(mu) = false;
  bool timed_out NIMBRA_GUARDED_BY(mu) = false;
};

void add_metadata(Metadata& out, const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  for (const auto& [key, value] : in) {
    out.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
}

}  // namespace

void start_unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                 const google::protobuf::Message& request, const Executor& executor,
                 std::optional<std::chrono::milliseconds> time_limit, std::size_t receive_limit,
                 std::move_only_function<void(RawReply)> done) {
  auto state = std::make_shared<CallState>();
  state->receive_limit = receive_limit;
  state->request = serialize_to_buffer(request, request.ByteSizeLong());
  state->executor = executor;
  state->done = std::move(done);
  if (time_limit) state->alarm = std::make_unique<grpc::Alarm>();
  state->published.store(true, std::memory_order_release);
  if (time_limit) {
    std::weak_ptr<CallState> weak = state;
    state->alarm->Set(std::chrono::system_clock::now() + *time_limit, [weak](bool fired) {
      if (!fired) return;  // cancelled: the call finished first
      if (auto s = weak.lock()) {
        (void)s->published.load(std::memory_order_acquire);
        common::MutexLock lock(s->mu);
        if (!s->finished) {
          s->timed_out = true;
          s->context.TryCancel();
        }
      }
    });
  }
  grpc::GenericStub stub(channel);
  stub.UnaryCall(&state->context, method, grpc::StubOptions(), &state->request, &state->response,
                 [state](grpc::Status status) {
                   (void)state->published.load(std::memory_order_acquire);
                   RawReply raw;
                   raw.receive_limit = state->receive_limit;
                   {
                     common::MutexLock lock(state->mu);
                     state->finished = true;
                     raw.timed_out = state->timed_out && !status.ok();
                   }
                   if (state->alarm) state->alarm->Cancel();
                   raw.status = std::move(status);
                   if (state->response.Valid()) raw.message = std::move(state->response);
                   add_metadata(raw.metadata, state->context.GetServerInitialMetadata());
                   add_metadata(raw.metadata, state->context.GetServerTrailingMetadata());
                   auto deliver = [done = std::move(state->done), raw = std::move(raw)]() mutable {
                     done(std::move(raw));
                   };
                   if (state->executor) {
                     state->executor(std::move(deliver));
                   } else {
                     deliver();
                   }
                 });
}

grpc::Status read_reply(RawReply& raw, google::protobuf::Message& out) {
  const std::size_t receive_limit = raw.receive_limit;
  if (!raw.status.ok()) return raw.status;
  if (!raw.message) return {grpc::StatusCode::INTERNAL, "Missing response message."};
  if (const std::size_t length = raw.message->Length(); length > receive_limit) {
    return {grpc::StatusCode::OUT_OF_RANGE,
            fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                        length, receive_limit)};
  }
  const ContiguousBytes bytes(*raw.message);  // lets go of the reply's memory as byte_buffer.h says
  raw.message.reset();
  if (auto decoded = decode_message(bytes.bytes(), out); !decoded) {
    return {grpc::StatusCode::INTERNAL, decoded.error().display_text()};
  }
  return grpc::Status::OK;
}

}  // namespace nimbra::proto::detail
