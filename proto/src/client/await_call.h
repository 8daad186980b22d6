// await_call: a timed client call awaited from a runtime task.
//
//   auto reply = co_await proto::await_call<HeartbeatNodeResponse>(
//       [&](proto::TimedCallback<HeartbeatNodeResponse> done) { client.heartbeat_node_within(req, limit, std::move(done)); });
//
// `start(done)` starts the call; `done` runs on a gRPC thread and only hands
// the result over to the awaiting task. A callback dropped without being
// called (the client went away) gives INTERNAL "call ended without a result".
//
// Thread safety: as the client's own calls; the awaiting task resumes on its
// runtime.
#pragma once

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/src/runtime/oneshot.h"
#include "proto/src/client/unary_call.h"

namespace nimbra::proto {

template <class M, class Start>
asio::awaitable<TimedResult<M>> await_call(Start start) {
  auto [tx, rx] = common::rt::oneshot::channel<TimedResult<M>>();
  TimedCallback<M> done = [tx = std::move(tx)](TimedResult<M> result) mutable {
    (void)std::move(tx).send(std::move(result));
  };
  start(std::move(done));
  std::optional<TimedResult<M>> got = co_await rx.recv();
  if (!got) {
    co_return std::unexpected(CallFailure(grpc::Status(grpc::StatusCode::INTERNAL, "call ended without a result")));
  }
  co_return std::move(*got);
}

}  // namespace nimbra::proto
