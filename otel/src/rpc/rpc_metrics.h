// The RPC instruments of the engine service, meter "nimbra_server_rpc":
//   "nimbra_rpc_requests"  counter, unsigned, no unit
//   "nimbra_rpc_duration"  histogram, seconds ("s"), buckets 0.0005 .. 2.0
// Every data point carries `method` (the RPC's snake_case name) and `status`
// ("ok", or the description text of the failure's gRPC status code).
//
// rpc_metrics() makes the process's RpcMetrics on its first call, from the
// global meter provider installed at that moment, and keeps it for the life
// of the process: install the provider before the first RPC is served.
//
// Thread safety: everything here may be called concurrently; recording takes
// no lock of its own beyond the instruments' bookkeeping.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "otel/src/metrics/instruments.h"
#include "otel/src/metrics/meter.h"

namespace nimbra::otel::rpc {

inline constexpr std::string_view kRpcMeterName = "nimbra_server_rpc";
inline constexpr std::string_view kRequestsName = "nimbra_rpc_requests";
inline constexpr std::string_view kDurationName = "nimbra_rpc_duration";
inline constexpr std::string_view kStatusOk = "ok";

// 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0.
const std::vector<double>& rpc_duration_boundaries();

// The description text of a gRPC status code, e.g. "Client specified an
// invalid argument"; codes outside the table read as "Unknown error".
std::string_view rpc_status_text(grpc::StatusCode code);

class RpcMetrics {
 public:
  // From the meter "nimbra_server_rpc" of the current global provider.
  static RpcMetrics create();
  static RpcMetrics create(const Meter& meter);

  // One count and one duration, both with [method, status].
  void record(std::string_view method, std::string_view status, double seconds) const;

 private:
  U64Counter requests_;
  F64Histogram duration_;
};

// The process's instruments, made on first use (once, also under concurrent
// first calls).
const RpcMetrics& rpc_metrics();

// Records one finished unary RPC: status "ok" when `outcome` is OK, else the
// code's description text; the duration is the monotonic time since `start`.
void record_rpc_result(std::string_view method, const grpc::Status& outcome,
                       std::chrono::steady_clock::time_point start);

}  // namespace nimbra::otel::rpc
