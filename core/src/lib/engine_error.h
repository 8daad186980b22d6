// EngineError: the error of every engine operation. Lower layers report plain
// texts; the engine wraps them in one of these kinds. Owned by value and moved
// to the caller, never shared.
//
// display_text() is the text a gRPC status carries; debug_text() is the form
// log lines print with the debug specifier: the kind name, then the payload in
// parentheses (texts quoted and escaped, the device id in decimal).
// WorkerMissing stores the instance id first and the device id second; its
// display text names the device first. Poisoned is part of the type but no
// engine operation returns it. The instance id of InstanceMissing and
// WorkerMissing is the client's text: both forms echo it bounded
// (common/src/text/client_text.h); so do the messages of the other kinds
// wherever they quote client text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nimbra::core {

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    kInstanceMissing,
    kWorkerMissing,
    kInvalidArgument,
    kCudaInit,
    kStorage,
    kPoisoned,
    kTopologyMismatch,
  };

  static EngineError instance_missing(std::string instance_id) {
    return EngineError(Kind::kInstanceMissing, std::move(instance_id));
  }
  static EngineError worker_missing(std::string instance_id, std::int32_t device_id) {
    return EngineError(Kind::kWorkerMissing, std::move(instance_id), device_id);
  }
  static EngineError invalid_argument(std::string message) {
    return EngineError(Kind::kInvalidArgument, std::move(message));
  }
  static EngineError cuda_init(std::string message) { return EngineError(Kind::kCudaInit, std::move(message)); }
  static EngineError storage(std::string message) { return EngineError(Kind::kStorage, std::move(message)); }
  static EngineError poisoned(std::string_view lock_name) {
    return EngineError(Kind::kPoisoned, std::string(lock_name));
  }
  static EngineError topology_mismatch(std::string message) {
    return EngineError(Kind::kTopologyMismatch, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The text payload: the instance id, the message or the lock name.
  const std::string& text() const { return text_; }
  std::int32_t device_id() const { return device_id_; }  // kWorkerMissing only

  std::string display_text() const;
  std::string debug_text() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  EngineError(Kind kind, std::string text, std::int32_t device_id = 0)
      : kind_(kind), text_(std::move(text)), device_id_(device_id) {}

  Kind kind_;
  std::string text_;
  std::int32_t device_id_;
};

std::string_view kind_name(EngineError::Kind kind);  // "InstanceMissing", ...

}  // namespace nimbra::core

// "{}" is the display text, "{:?}" the debug form.
template <>
struct fmt::formatter<nimbra::core::EngineError> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for EngineError");
    return it;
  }
  template <class FormatContext>
  auto format(const nimbra::core::EngineError& e, FormatContext& ctx) const {
    const std::string text = debug ? e.debug_text() : e.display_text();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
