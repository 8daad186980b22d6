#include "proto/src/rpc/grpc_log.h"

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

void write_record(gpr_log_func_args* args) {
  const char* message = args->message != nullptr ? args->message : "";
  logging::write(level_of(args->severity), kGrpcTarget, args->file, args->line, message);
}

}  // namespace

void install_grpc_log() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(write_record); });
  gpr_set_log_verbosity(verbosity());
}

}  // namespace nimbra::proto
