/*
 * Writes a call's log lines and records its metric sample. Both writers pass the source location
 * stored in the frame, so a line points at the place that built the frame and not at this code.
 */
#include "server/src/service/call_frame.h"

#include "common/src/text/client_text.h"
#include "otel/src/rpc/rpc_metrics.h"

namespace nimbra::server::service {
namespace {
constexpr std::string_view kLogTarget = kServiceLogTarget;
}  // namespace

double CallFrame::elapsed_ms() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  return std::chrono::duration<double>(elapsed).count() * 1000.0;
}

void CallFrame::write_debug(const std::string& line) const {
  common::logging::write(common::logging::Level::kDebug, kLogTarget, where_.file_name(),
                         static_cast<int>(where_.line()), line);
}

void CallFrame::finish(const grpc::Status& outcome) const {
  using common::logging::Level;
  // The level is checked before any formatting, so a disabled warn level costs no string building.
  // The metric after this block is recorded either way, for success and failure alike.
  if (!outcome.ok() && common::logging::enabled(Level::kWarn, kLogTarget)) {
    common::logging::write(Level::kWarn, kLogTarget, where_.file_name(), static_cast<int>(where_.line()),
                           fmt::format("RPC [{}] failed: code={} message={} elapsed_ms={:.2f}", label_,
                                       otel::rpc::rpc_status_text(outcome.error_code()), common::clipped(outcome.error_message()),
                                       elapsed_ms()));
  }
  otel::rpc::record_rpc_result(label_, outcome, start_);
}

}  // namespace nimbra::server::service
