/*
 * Turns engine errors into gRPC statuses and builds the plain statuses and the success reply that
 * the service's method bodies return. The functions share no state, so they can be called in any
 * order.
 */
#include "server/src/service/status_mapping.h"

#include <utility>

namespace nimbra::server::service {

grpc::Status map_engine_error(const core::EngineError& error) {
  using Kind = core::EngineError::Kind;
  // Applies when the kind matches no case, for instance a value outside the enum, so an error
  // cannot leave here as OK.
  grpc::StatusCode code = grpc::StatusCode::INTERNAL;
  switch (error.kind()) {  // no default: a new kind must be mapped here
    case Kind::kInstanceMissing:
    case Kind::kWorkerMissing:
    case Kind::kTopologyMismatch:
      code = grpc::StatusCode::FAILED_PRECONDITION;
      break;
    case Kind::kInvalidArgument:
      code = grpc::StatusCode::INVALID_ARGUMENT;
      break;
    case Kind::kCudaInit:
    case Kind::kStorage:
    case Kind::kPoisoned:
      code = grpc::StatusCode::INTERNAL;
      break;
  }
  return grpc::Status(code, error.display_text());
}

grpc::Status invalid_argument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

grpc::Status failed_precondition(std::string message) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(message));
}

grpc::Status internal_error(std::string message) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::move(message));
}

// Sets ok alone; the message keeps its protobuf default, the empty string.
ResponseStatus ok_response_status() {
  ResponseStatus status;
  status.set_ok(true);
  return status;
}

}  // namespace nimbra::server::service
