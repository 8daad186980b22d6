// One unary gRPC call as the protocol's clients make it.
//
// The request goes out uncompressed with no deadline header and no extra
// metadata. The reply is judged in this order: a gRPC error status is
// returned as it is (among them RESOURCE_EXHAUSTED for a message longer than
// the channel takes, see channel.h); a body without a message is INTERNAL
// "Missing response message."; a message longer than the call's receive limit
// (kClientReceiveLimit, 4 MiB, unless the client gives its own) is
// OUT_OF_RANGE "Error, decoded message length too large: ..."; a message that
// does not decode is INTERNAL with the decoder's text. Response headers and
// trailers are merged into the reply's metadata.
//
// Threading: the callback runs once on the Executor given to the call (inline
// on a gRPC callback thread when the Executor is empty; then it must not
// block). Calls on one channel may run concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "proto/src/executor/executor.h"
#include "proto/src/rpc/metadata.h"

namespace google::protobuf {
class Message;
}

namespace nimbra::proto {

// Largest reply message a client accepts unless it sets its own limit (the
// MetaServer client keeps this one, for its calls and its channel; the
// nimbra.Engine client accepts what its servers may send,
// kEngineClientReceiveLimit).
inline constexpr std::size_t kClientReceiveLimit = 4u * 1024 * 1024;

template <class M>
struct Reply {
  M message;
  Metadata metadata;  // response headers and trailers
};

template <class M>
using CallResult = std::expected<Reply<M>, grpc::Status>;

template <class M>
using Callback = std::move_only_function<void(CallResult<M>)>;

// The outcome of a call bounded by a client-side time limit that passed
// before the call finished. Distinct from every gRPC status; the call's
// HTTP/2 stream was cancelled.
struct CallTimeout {};

using CallFailure = std::variant<grpc::Status, CallTimeout>;

template <class M>
using TimedResult = std::expected<Reply<M>, CallFailure>;

template <class M>
using TimedCallback = std::move_only_function<void(TimedResult<M>)>;

namespace detail {

struct RawReply {
  grpc::Status status;
  std::optional<grpc::ByteBuffer> message;  // absent when the body had none
  Metadata metadata;
  bool timed_out = false;  // the time limit passed before the call finished
  std::size_t receive_limit = kClientReceiveLimit;  // the largest message the caller accepts
};

// Starts the call; `done` runs once with its raw outcome (carrying
// `receive_limit`), on `executor`. With a time limit, the call is cancelled
// when the limit passes first; the limit counts from this function's call.
//
// The limit travels in the reply rather than in `done`'s captures, so `done`
// stays as small as the caller's callback.
void start_unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                 const google::protobuf::Message& request, const Executor& executor,
                 std::optional<std::chrono::milliseconds> time_limit, std::size_t receive_limit,
                 std::move_only_function<void(RawReply)> done);

// Judges a raw reply against its receive limit and decodes its message into
// `out`.
grpc::Status read_reply(RawReply& raw, google::protobuf::Message& out);

}  // namespace detail

template <class M>
void unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                const google::protobuf::Message& request, const Executor& executor,
                Callback<M> callback, std::size_t receive_limit = kClientReceiveLimit) {
  detail::start_unary(channel, method, request, executor, std::nullopt, receive_limit,
                      [callback = std::move(callback)](detail::RawReply raw) mutable {
                        Reply<M> reply;
                        if (grpc::Status st = detail::read_reply(raw, reply.message); !st.ok()) {
                          callback(std::unexpected(std::move(st)));
                          return;
                        }
                        reply.metadata = std::move(raw.metadata);
                        callback(std::move(reply));
                      });
}

template <class M>
void timed_unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const google::protobuf::Message& request, const Executor& executor,
                      std::chrono::milliseconds time_limit, TimedCallback<M> callback,
                      std::size_t receive_limit = kClientReceiveLimit) {
  detail::start_unary(channel, method, request, executor, time_limit, receive_limit,
                      [callback = std::move(callback)](detail::RawReply raw) mutable {
                        if (raw.timed_out) {
                          callback(std::unexpected(CallFailure(CallTimeout{})));
                          return;
                        }
                        Reply<M> reply;
                        if (grpc::Status st = detail::read_reply(raw, reply.message); !st.ok()) {
                          callback(std::unexpected(CallFailure(std::move(st))));
                          return;
                        }
                        reply.metadata = std::move(raw.metadata);
                        callback(std::move(reply));
                      });
}

}  // namespace nimbra::proto
