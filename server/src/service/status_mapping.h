// The one place where engine errors become gRPC statuses, and the few status
// helpers every method body shares.
//
// map_engine_error: the status's message is the error's display text; the
// code follows the error's kind (InstanceMissing, WorkerMissing and
// TopologyMismatch: FAILED_PRECONDITION; InvalidArgument: INVALID_ARGUMENT;
// CudaInit, Storage and Poisoned: INTERNAL). Statuses the service builds carry
// a code and a message only: no details, no metadata.
//
// Pure; thread-safe.
#pragma once

#include <string>

#include <grpcpp/support/status.h>

#include "core/src/lib/engine_error.h"
#include "proto/nimbra.pb.h"

namespace nimbra::server::service {

grpc::Status map_engine_error(const core::EngineError& error);

grpc::Status invalid_argument(std::string message);
grpc::Status failed_precondition(std::string message);
grpc::Status internal_error(std::string message);

// The status of every successful reply: ok true, empty message.
ResponseStatus ok_response_status();

}  // namespace nimbra::server::service
