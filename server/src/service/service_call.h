// How GrpcEngineService runs one unary call: the body's outcome (a reply or
// a status), a broken invariant turned into INTERNAL, the frame finished
// (warn line, metric) and then the answer. Included by the service's .cc
// files only.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "common/src/error/fatal.h"
#include "common/src/runtime/runtime.h"
#include "core/src/cache/block_lru_map.h"
#include "server/src/service/call_frame.h"
#include "server/src/service/grpc_engine_service.h"
#include "server/src/service/status_mapping.h"

namespace nimbra::server::service {

// A request's hash bytes as the engine reads them, without a copy; valid
// while the request lives.
inline core::BlockHashView hash_view(const std::string& bytes) {
  return core::BlockHashView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

template <class M>
void answer_call(const CallFrame& frame, std::expected<M, grpc::Status> outcome, proto::Done<M>& done) {
  if (outcome) {
    frame.finish(grpc::Status::OK);
    done(proto::Response<M>{std::move(*outcome), {}});
  } else {
    frame.finish(outcome.error());
    done(std::unexpected(std::move(outcome).error()));
  }
}

template <class M, class Body>
void GrpcEngineService::spawn_call(CallFrame frame, proto::Done<M> done, Body body) {
  runtime_.spawn([frame, done = std::move(done), body = std::move(body)]() mutable -> asio::awaitable<void> {
    std::optional<Outcome<M>> outcome;
    std::optional<std::string> broken;
    try {
      outcome.emplace(co_await body(frame));
    } catch (const common::InternalFault& fault) {
      broken.emplace(fault.what());
    } catch (const asio::system_error& error) {
      if (error.code() == asio::error::operation_aborted) throw;  // the runtime is stopping
      broken.emplace(error.what());
    } catch (const std::exception& error) {
      broken.emplace(error.what());
    }
    if (broken) outcome.emplace(std::unexpected(internal_error(std::move(*broken))));
    answer_call(frame, std::move(*outcome), done);
  });
}

template <class M, class Body>
void GrpcEngineService::run_call(CallFrame frame, proto::Done<M> done, Body body) {
  std::optional<Outcome<M>> outcome;
  try {
    outcome.emplace(body(frame));
  } catch (const std::exception& error) {  // InternalFault included
    outcome.emplace(std::unexpected(internal_error(error.what())));
  }
  answer_call(frame, std::move(*outcome), done);
}

}  // namespace nimbra::server::service
