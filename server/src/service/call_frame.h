// CallFrame: what every unary method of the engine service does around its
// own work: it takes the start instant when the call begins, writes the
// method's lines under the log target "nimbra_server::service" with the
// method's label in brackets ("RPC [save]: ...", "RPC [save] completed: ok
// ... elapsed_ms=1.23", "RPC [save] failed: code=... message=...
// elapsed_ms=..."), and records exactly one RPC metric sample (method label,
// "ok" or the code's description text, seconds since the start).
//
// Use: construct it first thing in the method; write the request line with
// request(); on success write completed() and then finish(ok); on failure
// just finish(status), which writes the warn line. finish() must run once.
//
// Thread safety: one frame per call, used by one task at a time.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include "common/src/logging/logging.h"

namespace nimbra::server::service {

inline constexpr std::string_view kServiceLogTarget = "nimbra_server::service";

class CallFrame {
 public:
  // `where`: the method's entry, which the frame's lines name as their
  // source location.
  explicit CallFrame(std::string_view label, std::source_location where = std::source_location::current())
      : label_(label), where_(where), start_(std::chrono::steady_clock::now()) {}

  std::string_view label() const { return label_; }
  std::chrono::steady_clock::time_point start() const { return start_; }
  // Milliseconds since the start, as a float.
  double elapsed_ms() const;

  static bool debug_enabled() {
    return common::logging::enabled(common::logging::Level::kDebug, kServiceLogTarget);
  }

  // Debug "RPC [label]<rest>"; `rest` starts with ":" or " " as the method
  // wants it ("RPC [health]" has none).
  template <class... Args>
  void request(fmt::format_string<Args...> rest, Args&&... args) const {
    if (!debug_enabled()) return;
    write_debug(fmt::format("RPC [{}]{}", label_, fmt::format(rest, std::forward<Args>(args)...)));
  }

  // Debug "RPC [label] completed: <what> elapsed_ms={:.2}".
  template <class... Args>
  void completed(fmt::format_string<Args...> what, Args&&... args) const {
    if (!debug_enabled()) return;
    write_debug(fmt::format("RPC [{}] completed: {} elapsed_ms={:.2f}", label_,
                            fmt::format(what, std::forward<Args>(args)...), elapsed_ms()));
  }

  // Debug "RPC [label] <line>" for the method's other detail lines.
  template <class... Args>
  void detail(fmt::format_string<Args...> line, Args&&... args) const {
    if (!debug_enabled()) return;
    write_debug(fmt::format("RPC [{}] {}", label_, fmt::format(line, std::forward<Args>(args)...)));
  }

  // The end of the call: the warn line for a failure, then the metric.
  void finish(const grpc::Status& outcome) const;

 private:
  void write_debug(const std::string& line) const;

  std::string_view label_;  // a literal
  std::source_location where_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace nimbra::server::service
