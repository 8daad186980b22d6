#include "proto/src/rpc/grpc_log.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include <grpc/support/log.h>

#include "common/src/logging/logging.h"

namespace nimbra::proto {

namespace {

namespace logging = common::logging;

constexpr std::string_view kGrpcTarget = "grpc";

logging::Level level_of(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG: return logging::Level::kDebug;
    case GPR_LOG_SEVERITY_INFO: return logging::Level::kInfo;
    case GPR_LOG_SEVERITY_ERROR: return logging::Level::kError;
  }
  return logging::Level::kError;
}

// The least severe gRPC records written: its errors, unless a directive of
// the filter names "grpc" (gRPC has nothing quieter than its errors).
gpr_log_severity verbosity() {
  if (!logging::named(kGrpcTarget)) return GPR_LOG_SEVERITY_ERROR;
  if (logging::enabled(logging::Level::kDebug, kGrpcTarget)) return GPR_LOG_SEVERITY_DEBUG;
  if (logging::enabled(logging::Level::kInfo, kGrpcTarget)) return GPR_LOG_SEVERITY_INFO;
  return GPR_LOG_SEVERITY_ERROR;
}

std::atomic<int> g_least_severity{GPR_LOG_SEVERITY_ERROR};

void write_record(gpr_log_func_args* args) {
  // gRPC checks its verbosity before it formats, but not on every path.
  if (static_cast<int>(args->severity) < g_least_severity.load(std::memory_order_relaxed)) return;
  const char* message = args->message != nullptr ? args->message : "";
  logging::write(level_of(args->severity), kGrpcTarget, args->file, args->line, message);
}

}  // namespace

void install_grpc_log() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(write_record); });
  const gpr_log_severity least = verbosity();
  g_least_severity.store(static_cast<int>(least), std::memory_order_relaxed);
  gpr_set_log_verbosity(least);
}

}  // namespace nimbra::proto
