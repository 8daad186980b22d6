/*
 * Turns a finished gRPC call into one count and one duration that share the same method and status
 * labels. record_rpc_result works out the status text and the elapsed seconds, then hands them to
 * the instance held by rpc_metrics(). That instance is bound to one meter when it is built; the
 * create overload taking a meter gives an independent instance that does not touch the global
 * provider.
 */
#include "otel/src/rpc/rpc_metrics.h"

#include <algorithm>
#include <string>

#include "otel/src/metrics/global.h"

namespace nimbra::otel::rpc {

// Upper bounds in seconds, in ascending order. Twelve bounds make thirteen buckets, the last one
// for durations above 2.0.
const std::vector<double>& rpc_duration_boundaries() {
  static const std::vector<double> bounds = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                             0.05,   0.1,   0.2,   0.5,   1.0,  2.0};
  return bounds;
}

// The views refer to string literals, so callers may keep them. These texts end up as label
// values, so rewording one starts a new time series. The switch has no default, which lets a
// compiler that checks enum switches report a code not handled here.
std::string_view rpc_status_text(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "The operation completed successfully";
    case grpc::StatusCode::CANCELLED:
      return "The operation was cancelled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown error";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "Client specified an invalid argument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "Deadline expired before operation could complete";
    case grpc::StatusCode::NOT_FOUND:
      return "Some requested entity was not found";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "Some entity that we attempted to create already exists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "The caller does not have permission to execute the specified operation";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "Some resource has been exhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "The system is not in a state required for the operation's execution";
    case grpc::StatusCode::ABORTED:
      return "The operation was aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "Operation was attempted past the valid range";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Operation is not implemented or not supported";
    case grpc::StatusCode::INTERNAL:
      return "Internal error";
    case grpc::StatusCode::UNAVAILABLE:
      return "The service is currently unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "Unrecoverable data loss or corruption";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "The request does not have valid authentication credentials";
    // A filler value of gRPC's enum, listed so that the switch names each enumerator; it falls
    // through to the text for unknown codes.
    case grpc::StatusCode::DO_NOT_USE:
      break;
  }
  return "Unknown error";
}

RpcMetrics RpcMetrics::create() { return create(global_meter(kRpcMeterName)); }

RpcMetrics RpcMetrics::create(const Meter& meter) {
  RpcMetrics metrics;
  metrics.requests_ = meter.create_u64_counter(
      kRequestsName, {.description = "Total RPC requests handled by nimbra server", .unit = ""});
  // The bounds are in seconds, so the values given to record() must be too: 5 ms passed as 5 would
  // land above the last bound.
  metrics.duration_ = meter.create_f64_histogram(kDurationName, {.description = "RPC latency in seconds",
                                                                 .unit = "s",
                                                                 .boundaries = rpc_duration_boundaries()});
  return metrics;
}

void RpcMetrics::record(std::string_view method, std::string_view status, double seconds) const {
  // One set serves both instruments, so a count and its duration can be matched by identical
  // labels.
  const AttributeSet attributes{{"method", std::string(method)}, {"status", std::string(status)}};
  requests_.add(1, attributes);
  duration_.record(seconds, attributes);
}

const RpcMetrics& rpc_metrics() {
  // Made once even under concurrent first calls; never destroyed, so RPCs
  // finishing while the process exits still record safely.
  static const RpcMetrics* const metrics = new RpcMetrics(RpcMetrics::create());
  return *metrics;
}

void record_rpc_result(std::string_view method, const grpc::Status& outcome,
                       std::chrono::steady_clock::time_point start) {
  // The status's own error message is ignored. Using the code alone keeps the label to a small
  // fixed set of values, where free text could create a new series for each message.
  const std::string_view status = outcome.ok() ? kStatusOk : rpc_status_text(outcome.error_code());
  // A start later than now would give a negative duration, so it is raised to zero.
  const auto elapsed = std::max(std::chrono::steady_clock::now() - start,
                                std::chrono::steady_clock::duration::zero());
  // duration<double> counts in seconds, so 5 ms becomes 0.005.
  rpc_metrics().record(method, status, std::chrono::duration<double>(elapsed).count());
}

}  // namespace nimbra::otel::rpc
